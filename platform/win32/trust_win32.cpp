#include <windows.h>
// windows.h first: the trust headers build on its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/trust.h"

namespace platform {

namespace {

std::mutex testRootLock;
std::vector<std::uint8_t> testRoot;  // DER; empty unless a test set one

// Whether the chain ends in the root a test declared trusted.
bool endsInTestRoot(PCCERT_CHAIN_CONTEXT chain) {
    std::lock_guard<std::mutex> hold(testRootLock);
    if (testRoot.empty() || !chain || chain->cChain == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (!simple || simple->cElement == 0) return false;
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    return root && root->cbCertEncoded == testRoot.size() &&
           std::memcmp(root->pbCertEncoded, testRoot.data(), testRoot.size()) == 0;
}

// The signer of a verification that succeeded, with the chain that was built for it.
CRYPT_PROVIDER_SGNR* signerOf(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    if (!provider) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain ||
        !signer->pasCertChain[0].pCert)
        return nullptr;
    return signer;
}

// The signer's chain must end in a trusted root, under the Authenticode chain policy. Windows'
// own verification demands that already; some implementations of it (Wine's) accept a chain
// that ends anywhere, so the publisher check asks again.
bool chainsToTrustedRoot(HANDLE state) {
    CRYPT_PROVIDER_SGNR* signer = signerOf(state);
    if (!signer || !signer->pChainContext) return false;
    const bool testRootEnd = endsInTestRoot(signer->pChainContext);
    // Wine's verification passes a chain that stops at the signer (a partial chain), or at a
    // root nobody trusts.
    DWORD errors = signer->pChainContext->TrustStatus.dwErrorStatus;
    if (testRootEnd) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    constexpr DWORD kNoTrustedRoot = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                     CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                     CERT_TRUST_IS_CYCLIC;
    if (errors & kNoTrustedRoot) return false;
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, signer->pChainContext,
                                          &para, &status))
        return false;
    return status.dwError == 0 ||
           (testRootEnd && status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
}

// The simple display name of the certificate that signed the file, read from the state of a
// verification that succeeded (so it is the signer whose chain was checked); empty when there
// is none.
std::string signerName(HANDLE state) {
    CRYPT_PROVIDER_SGNR* signer = signerOf(state);
    if (!signer) return {};
    PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
    DWORD n = CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::string name(n, '\0');
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);  // the count includes the terminating NUL
    return name;
}

// WinVerifyTrust on the file; when it succeeds and inspect is given, inspect sees the state
// before it is closed. False for any doubt.
template <typename Inspect>
bool verify(const char* path, Inspect inspect) {
    if (!path || !*path) return false;
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = wide.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    bool ok = status == ERROR_SUCCESS && inspect(data.hWVTStateData);
    if (!ok && status == static_cast<LONG>(CERT_E_UNTRUSTEDROOT)) {
        // Windows itself refuses a root it does not know; a test's root is known here only.
        CRYPT_PROVIDER_SGNR* signer = signerOf(data.hWVTStateData);
        ok = signer && endsInTestRoot(signer->pChainContext) && inspect(data.hWVTStateData);
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    return ok;
}

}  // namespace

void trustRootForTests(const std::uint8_t* der, std::size_t size) {
    std::lock_guard<std::mutex> hold(testRootLock);
    if (der && size)
        testRoot.assign(der, der + size);
    else
        testRoot.clear();
}

bool hasTrustedSignature(const char* path) {
    return verify(path, [](HANDLE) { return true; });
}

bool hasPublisherSignature(const char* path, const char* publisher) {
    if (!publisher || !*publisher) return false;
    // The one check that stands against a network attacker: a certificate anyone can make with
    // the publisher's name must not pass, whatever the system's verification let through.
    return verify(path, [publisher](HANDLE state) {
        return chainsToTrustedRoot(state) && signerName(state) == publisher;
    });
}

}  // namespace platform
