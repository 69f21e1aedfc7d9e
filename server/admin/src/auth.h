#pragma once

#include <string_view>

namespace admin {

// Equal texts, in a time that depends on neither where they differ nor the secret's length.
bool tokensEqual(std::string_view given, std::string_view expected);

// An "Authorization" header value that is "Bearer <expected>".
bool bearerMatches(std::string_view header, std::string_view expected);

}  // namespace admin
