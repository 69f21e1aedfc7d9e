#pragma once
// An event as one spool row's text (JSON), and back. The id travels in columns of its own.

#include <optional>
#include <string>

#include "store/stored_event.h"

namespace store::spool {

std::string encode(const events::Event& event);
std::optional<events::Event> decode(const std::string& text);

}  // namespace store::spool
