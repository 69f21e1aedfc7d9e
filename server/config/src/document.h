#pragma once
// The configuration file as read: a JSON tree that keeps every object's members in file order.
// Built by a SAX reader so that a large settings object loads in linear time (an order-keeping
// JSON object that searches its members on every insert would not).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::detail {

struct Member;

struct Node {
    enum class Kind { Null, Bool, Integer, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    bool integerTooLarge = false;  // an unsigned number above the signed 64-bit range
    double number = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;  // in file order
};

struct Member {
    std::string key;
    Node value;
};

struct ParsedDocument {
    bool ok = false;
    Node root;
    std::string error;  // parse fault, or "<path>: key given twice"
};

ParsedDocument parseDocument(std::string_view text);

const char* kindName(Node::Kind kind);

}  // namespace config::detail
