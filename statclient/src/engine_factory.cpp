#include "statclient/engine_factory.h"

#include "codec/asn_codec.h"
#include "statclient/adapters/cipher_holder.h"
#include "statclient/adapters/framed_connection.h"
#include "statclient/client_engine.h"
#include "statclient/settings/settings_backend.h"

namespace statclient {

namespace {
EngineFactory* engineFactory = nullptr;
CodecFactory* codecFactory = nullptr;
CipherHolderFactory* cipherHolderFactory = nullptr;
ConnectionFactory* connectionFactory = nullptr;
}  // namespace

EngineFactory* EngineFactory::instance() {
    if (!engineFactory) engineFactory = new EngineFactory();
    return engineFactory;
}

void EngineFactory::destroyInstance() {
    delete engineFactory;
    engineFactory = nullptr;
}

EngineFactory::~EngineFactory() {
    delete codecFactory;
    codecFactory = nullptr;
    delete cipherHolderFactory;
    cipherHolderFactory = nullptr;
    delete connectionFactory;
    connectionFactory = nullptr;
}

Engine* EngineFactory::create(const common::ByteVector& versionBytes,
                              MemorySettingsBackend* backend) {
    return new ClientEngine(versionBytes, backend);
}

CodecFactory* CodecFactory::instance() {
    if (!codecFactory) codecFactory = new CodecFactory();
    return codecFactory;
}
codec::ValueCodec* CodecFactory::create() {
    return new codec::AsnCodec();
}
CodecFactory::~CodecFactory() = default;

CipherHolderFactory* CipherHolderFactory::instance() {
    if (!cipherHolderFactory) cipherHolderFactory = new CipherHolderFactory();
    return cipherHolderFactory;
}
CipherHolder* CipherHolderFactory::create() {
    return new CipherHolder();
}
CipherHolderFactory::~CipherHolderFactory() = default;

ConnectionFactory* ConnectionFactory::instance() {
    if (!connectionFactory) connectionFactory = new ConnectionFactory();
    return connectionFactory;
}
FramedConnection* ConnectionFactory::create() {
    return makeFramedConnection().release();
}
ConnectionFactory::~ConnectionFactory() = default;

}  // namespace statclient
