#include <openssl/evp.h>

#include "platform/md5.h"

namespace platform {

struct Md5::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() {
    EVP_MD_CTX_free(impl_->ctx);
}

bool Md5::update(const void* data, std::size_t size) {
    if (impl_->ok && size > 0) impl_->ok = EVP_DigestUpdate(impl_->ctx, data, size) == 1;
    return impl_->ok;
}

bool Md5::finish(Md5Digest& out) {
    if (!impl_->ok) return false;
    unsigned int length = 0;
    impl_->ok = false;  // one digest per object
    return EVP_DigestFinal_ex(impl_->ctx, out.data(), &length) == 1 && length == out.size();
}

}  // namespace platform
