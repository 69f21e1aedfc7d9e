#pragma once
// Who the process runs as, in the form the statistics server files commands under: the user
// SID of the process token as text ("S-1-5-21-..."), or the name of the step that failed.

#include <string>

namespace platform {

// Windows: the process token's user SID through OpenProcessToken, GetTokenInformation,
// IsValidSid and ConvertSidToStringSidA; a failing step gives its name instead
// ("OpenProcessToken_failed", "GetTokenInformation_failed", "GetTokenInformation_failed2",
// "SID_invalid", "error_convert_SID").
// POSIX: the Unix-user SID form "S-1-22-1-<uid>" of the real user id.
// Never empty. Each call asks the system again; callers cache.
std::string processUserSid();

// The steps of the token lookup, so the order of the calls and the failure names are one
// portable piece that the Windows backend fills with the real calls and tests with fakes.
class TokenUserSteps {
  public:
    virtual ~TokenUserSteps() = default;
    virtual bool openToken() = 0;
    // The size query: returns the byte count the system reports, 0 when the call neither
    // succeeded nor failed for want of a buffer.
    virtual unsigned long queryUserSize() = 0;
    // Fills a buffer of that size with the token's user.
    virtual bool queryUser(unsigned long size) = 0;
    virtual bool userSidValid() = 0;
    // The SID text; false when the conversion failed.
    virtual bool convertUserSid(std::string& text) = 0;
    virtual void closeToken() = 0;
};

// Runs the steps in order and gives the SID text or the failing step's name; the token is
// closed on every path that opened it.
std::string tokenUserText(TokenUserSteps& steps);

}  // namespace platform
