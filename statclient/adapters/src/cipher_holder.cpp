#include "statclient/adapters/cipher_holder.h"

namespace statclient {

CipherHolder::CipherHolder() : cipher(transport::makeCipher(0)) {}

CipherHolder::~CipherHolder() = default;

void CipherHolder::reset(int type, const common::ByteVector& key) {
    std::unique_ptr<transport::Cipher> next = transport::makeCipher(type);
    if (!next) next = transport::makeCipher(0);
    next->setKey(key);
    cipher = std::move(next);
}

}  // namespace statclient
