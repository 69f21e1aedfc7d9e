#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/identity.h"

namespace platform {

namespace {

class SystemTokenSteps final : public TokenUserSteps {
  public:
    bool openToken() override {
        return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0;
    }
    unsigned long queryUserSize() override {
        DWORD needed = 0;
        if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed)) return needed;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
        return needed;
    }
    bool queryUser(unsigned long size) override {
        buffer.assign(size, 0);
        DWORD needed = 0;
        return GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(size),
                                   &needed) != 0;
    }
    bool userSidValid() override { return IsValidSid(user()->User.Sid) != 0; }
    bool convertUserSid(std::string& text) override {
        LPSTR converted = nullptr;
        if (!ConvertSidToStringSidA(user()->User.Sid, &converted)) return false;
        text = converted;
        LocalFree(converted);
        return true;
    }
    void closeToken() override { CloseHandle(token); }

  private:
    TOKEN_USER* user() { return reinterpret_cast<TOKEN_USER*>(buffer.data()); }

    HANDLE token = nullptr;
    // Heap storage from operator new is aligned for the pointers TOKEN_USER holds.
    std::vector<unsigned char> buffer;
};

}  // namespace

std::string processUserSid() {
    SystemTokenSteps steps;
    return tokenUserText(steps);
}

}  // namespace platform
