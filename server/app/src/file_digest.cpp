#include "file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

std::string hex(const unsigned char* bytes, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

bool finish(EVP_MD_CTX* ctx, std::string& out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return false;
    out = hex(md, n);
    return true;
}

}  // namespace

DigestResult digestFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) return {std::nullopt, path + ": " + std::strerror(errno)};
    Ctx md5(EVP_MD_CTX_new());
    Ctx sha(EVP_MD_CTX_new());
    if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return {std::nullopt, "the hash functions are not available"};
    std::vector<unsigned char> block(kReadBlock);
    FileDigest d;
    for (;;) {
        std::size_t n = std::fread(block.data(), 1, block.size(), f.get());
        if (n > 0) {
            EVP_DigestUpdate(md5.get(), block.data(), n);
            EVP_DigestUpdate(sha.get(), block.data(), n);
            d.size += static_cast<std::int64_t>(n);
        }
        if (n < block.size()) {
            if (std::ferror(f.get())) return {std::nullopt, path + ": read error"};
            break;
        }
    }
    if (!finish(md5.get(), d.md5) || !finish(sha.get(), d.sha256))
        return {std::nullopt, "the hash functions failed"};
    return {d, {}};
}

}  // namespace app
