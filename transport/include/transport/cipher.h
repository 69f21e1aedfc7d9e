#pragma once
// The packet ciphers between the value codec and the framing. Every packet is enciphered on
// its own: nothing carries over from one packet to the next.

#include <array>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace transport {

class Cipher {
  public:
    virtual ~Cipher() = default;
    virtual int type() const = 0;
    // Copies the key; ciphers are replaced as a whole rather than re-keyed in use.
    virtual void setKey(const common::ByteVector& key) = 0;
    virtual const common::ByteVector& key() const = 0;
    virtual common::ByteVector encrypt(const common::ByteVector& input) const = 0;
    virtual common::ByteVector decrypt(const common::ByteVector& input) const = 0;
};

// Type 0: the bytes pass unchanged; the key is kept but never used.
class PlainCipher final : public Cipher {
  public:
    int type() const override { return 0; }
    void setKey(const common::ByteVector& k) override { keyBytes = k; }
    const common::ByteVector& key() const override { return keyBytes; }
    common::ByteVector encrypt(const common::ByteVector& input) const override;
    common::ByteVector decrypt(const common::ByteVector& input) const override;

  private:
    common::ByteVector keyBytes;
};

// Type 1: XOR with the key repeated. An empty key leaves the bytes unchanged.
class XorCipher final : public Cipher {
  public:
    int type() const override { return 1; }
    void setKey(const common::ByteVector& k) override { keyBytes = k; }
    const common::ByteVector& key() const override { return keyBytes; }
    common::ByteVector encrypt(const common::ByteVector& input) const override;
    common::ByteVector decrypt(const common::ByteVector& input) const override;

  private:
    common::ByteVector keyBytes;
};

// Type 2: RC4, keystream restarted from the scheduled state for every call. Without a key
// (or with an empty one) the state is all zero and the bytes pass unchanged.
class Rc4Cipher final : public Cipher {
  public:
    Rc4Cipher();
    int type() const override { return 2; }
    void setKey(const common::ByteVector& k) override;
    const common::ByteVector& key() const override { return keyBytes; }
    common::ByteVector encrypt(const common::ByteVector& input) const override;
    common::ByteVector decrypt(const common::ByteVector& input) const override;

    // Enciphers size bytes from in to out (which may be the same buffer).
    void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size) const;

  private:
    std::array<std::uint8_t, 256> state;
    bool keyed = false;
    common::ByteVector keyBytes;
};

// A new cipher of the type (0, 1, 2) without a key; nullptr for any other type, so the
// caller decides what an unknown type means.
std::unique_ptr<Cipher> makeCipher(int type);

}  // namespace transport
