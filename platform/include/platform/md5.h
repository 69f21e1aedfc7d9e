#pragma once
// MD5 (RFC 1321) by the system's crypto library: CryptoAPI on Windows, OpenSSL on POSIX.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // False once the crypto library has refused anything; finish then gives no digest.
    bool update(const void* data, std::size_t size);
    // The digest of everything fed so far; false when none could be computed. Call once.
    bool finish(Md5Digest& out);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
