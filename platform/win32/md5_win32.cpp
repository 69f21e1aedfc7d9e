#include <windows.h>

#include <wincrypt.h>

#include "platform/md5.h"

namespace platform {

struct Md5::Impl {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    bool ok = false;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ok = CryptAcquireContextA(&impl_->provider, nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT) &&
                CryptCreateHash(impl_->provider, CALG_MD5, 0, 0, &impl_->hash);
}

Md5::~Md5() {
    if (impl_->hash) CryptDestroyHash(impl_->hash);
    if (impl_->provider) CryptReleaseContext(impl_->provider, 0);
}

bool Md5::update(const void* data, std::size_t size) {
    if (impl_->ok && size > 0) {
        impl_->ok = CryptHashData(impl_->hash, static_cast<const BYTE*>(data),
                                  static_cast<DWORD>(size), 0) != 0;
    }
    return impl_->ok;
}

bool Md5::finish(Md5Digest& out) {
    if (!impl_->ok) return false;
    impl_->ok = false;  // one digest per object
    DWORD length = static_cast<DWORD>(out.size());
    return CryptGetHashParam(impl_->hash, HP_HASHVAL, out.data(), &length, 0) &&
           length == out.size();
}

}  // namespace platform
