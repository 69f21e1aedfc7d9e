#include "platform/identity.h"

namespace platform {

std::string tokenUserText(TokenUserSteps& steps) {
    if (!steps.openToken()) return "OpenProcessToken_failed";
    std::string result;
    unsigned long size = steps.queryUserSize();
    if (size == 0) {
        result = "GetTokenInformation_failed";
    } else if (!steps.queryUser(size)) {
        result = "GetTokenInformation_failed2";
    } else if (!steps.userSidValid()) {
        result = "SID_invalid";
    } else if (!steps.convertUserSid(result)) {
        result = "error_convert_SID";
    }
    steps.closeToken();
    return result;
}

}  // namespace platform
