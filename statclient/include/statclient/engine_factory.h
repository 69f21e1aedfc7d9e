#pragma once
// The factories the client is assembled from. Each is process-wide and made on first use on
// the window thread (no lock); the engine factory's destructor deletes the product factories.

#include "common/bytes.h"

namespace codec {
class ValueCodec;
}

namespace statclient {

class CipherHolder;
class Engine;
class FramedConnection;
class MemorySettingsBackend;

class EngineFactory {
  public:
    static EngineFactory* instance();
    // Deletes the process-wide factory (and the product factories); the next instance()
    // makes a new one.
    static void destroyInstance();

    virtual ~EngineFactory();
    // A new ClientEngine over backend (not owned, must outlive the engine).
    virtual Engine* create(const common::ByteVector& versionBytes, MemorySettingsBackend* backend);
};

// The product factories put create first and the destructor after it.
class CodecFactory {
  public:
    static CodecFactory* instance();
    virtual codec::ValueCodec* create();
    virtual ~CodecFactory();
};

class CipherHolderFactory {
  public:
    static CipherHolderFactory* instance();
    virtual CipherHolder* create();
    virtual ~CipherHolderFactory();
};

class ConnectionFactory {
  public:
    static ConnectionFactory* instance();
    // A FramedConnection over a new asynchronous TcpConnection.
    virtual FramedConnection* create();
    virtual ~ConnectionFactory();
};

}  // namespace statclient
