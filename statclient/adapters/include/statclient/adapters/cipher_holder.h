#pragma once
// A channel's current packet cipher, replaced as a whole by type and key.

#include <memory>

#include "common/bytes.h"
#include "transport/cipher.h"

namespace statclient {

class CipherHolder {
  public:
    static constexpr int kCipherFamily = 2;

    // Starts with a type 0 cipher that was given no key.
    CipherHolder();
    virtual ~CipherHolder();
    CipherHolder(const CipherHolder&) = delete;
    CipherHolder& operator=(const CipherHolder&) = delete;

    // Sent in the hello.
    virtual int cipherFamily() const { return kCipherFamily; }
    // A type other than 0, 1 and 2 falls back to type 0 with the key, so the holder is never
    // without a cipher and both ends can still read a plain packet.
    virtual void reset(int type, const common::ByteVector& key);
    virtual int cipherType() const { return cipher->type(); }
    virtual const common::ByteVector& key() const { return cipher->key(); }
    virtual common::ByteVector encrypt(const common::ByteVector& bytes) const {
        return cipher->encrypt(bytes);
    }
    virtual common::ByteVector decrypt(const common::ByteVector& bytes) const {
        return cipher->decrypt(bytes);
    }

  private:
    std::unique_ptr<transport::Cipher> cipher;  // never null
};

}  // namespace statclient
