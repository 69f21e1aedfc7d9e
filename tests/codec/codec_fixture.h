#pragma once
// Short builders for value trees and hex byte strings, so a test case reads like the message.

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "codec/value.h"

namespace codec::testing {

inline Value* L(std::int64_t v) {
    return new Long(v);
}
inline Value* B(bool v) {
    return new Bool(v);
}
inline Value* S(const std::string& v) {
    return new String(v);
}
inline Value* Bytes(std::initializer_list<std::uint8_t> v) {
    return new ByteArray(common::ByteVector(v));
}
inline Value* C(std::initializer_list<Value*> items) {
    auto* c = new Collection();
    for (Value* item : items) c->add(item);
    return c;
}
inline Value* A(std::initializer_list<Value*> items) {
    auto* a = new Array();
    for (Value* item : items) a->add(item);
    return a;
}
inline Value* G(std::initializer_list<std::int64_t> numbers) {
    auto* g = new GLongArray();
    for (std::int64_t n : numbers) g->add(n);
    return g;
}

// "45 43 0a" -> bytes; spaces ignored.
inline common::ByteVector hex(const std::string& text) {
    common::ByteVector out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const common::ByteVector& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A value of a type the codec does not know, counting its own destruction.
class Probe final : public Value {
  public:
    explicit Probe(int* deleted, std::string name = "Probe")
        : deleted(deleted), name(std::move(name)) {}
    ~Probe() override {
        if (deleted) ++*deleted;
    }
    std::string typeName() const override { return name; }

  private:
    int* deleted;
    std::string name;
};

}  // namespace codec::testing
