#include "auth.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "admin/admin_server.h"

namespace admin {

bool tokensEqual(std::string_view given, std::string_view expected) {
    // Walk the given text whole, reading the secret cyclically, so neither the first difference
    // nor the secret's length shows in the time taken.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    if (expected.empty()) return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    }
    return diff == 0;
}

bool bearerMatches(std::string_view header, std::string_view expected) {
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = header[i];
        char want = kScheme[i];
        if ((c | 0x20) != (want | 0x20)) return false;  // the scheme is case-insensitive
    }
    return tokensEqual(header.substr(kScheme.size()), expected);
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    std::string h(host);
    std::array<unsigned char, 16> addr{};
    if (inet_pton(AF_INET, h.c_str(), addr.data()) == 1) return addr[0] == 127;
    if (inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
        static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 0, 1};
        return addr == kV6Loopback;
    }
    return false;
}

bool parseListenAddress(std::string_view text, std::string& host, int& port) {
    std::string_view h;
    std::string_view p;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    constexpr int kMaxPort = 65535;
    constexpr std::size_t kMaxPortDigits = 5;
    if (h.empty() || p.empty() || p.size() > kMaxPortDigits) return false;
    int value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > kMaxPort) return false;
    host = std::string(h);
    port = value;
    return true;
}

}  // namespace admin
