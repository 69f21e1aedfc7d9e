#include "wire_json.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace wire {

using nlohmann::json;

namespace {

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// JSON strings arrive as UTF-8 (nlohmann has checked it); every code point must fit a byte.
bool utf8ToLatin1(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            out += static_cast<char>(((c & 0x03) << 6) |
                                     (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

json valueToJson(const codec::Value* value);

json itemsToJson(const codec::ValueContainer& container) {
    json list = json::array();
    for (std::int32_t i = 0; i < container.size(); ++i)
        list.push_back(valueToJson(container.item(i)));
    return list;
}

json valueToJson(const codec::Value* value) {
    if (!value) return nullptr;
    const std::string type = value->typeName();
    if (type == codec::kLongName) return {{type, codec::longValue(value)}};
    if (type == codec::kBoolName) return {{type, codec::boolValue(value)}};
    if (type == codec::kStringName) return {{type, latin1ToUtf8(codec::stringValue(value))}};
    if (type == codec::kByteArrayName) return {{type, toHex(value->bytes())}};
    if (type == codec::kGLongArrayName) {
        const auto* numbers = static_cast<const codec::GLongArray*>(value);
        return {{type, numbers->values()}};
    }
    if (const auto* container = dynamic_cast<const codec::ValueContainer*>(value))
        return {{type, itemsToJson(*container)}};
    return {{type, nullptr}};
}

class Builder {
  public:
    explicit Builder(std::string& error) : error(error) {}

    // Null on failure (error set) and for a JSON null (error empty).
    bool value(const json& item, const std::string& where, codec::Value*& out) {
        out = nullptr;
        if (item.is_null()) return true;
        if (!item.is_object() || item.size() != 1)
            return fail(where, "must be null or an object with exactly one key, the type name");
        const std::string& type = item.begin().key();
        const json& body = item.begin().value();
        const std::string inner = where + "." + type;
        if (type == codec::kLongName) {
            std::int64_t number;
            if (!integer(body, inner, number)) return false;
            out = new codec::Long(number);
            return true;
        }
        if (type == codec::kBoolName) {
            if (!body.is_boolean()) return fail(inner, "must be true or false");
            out = new codec::Bool(body.get<bool>());
            return true;
        }
        if (type == codec::kStringName) {
            if (!body.is_string()) return fail(inner, "must be a string");
            std::string text;
            if (!utf8ToLatin1(body.get_ref<const std::string&>(), text))
                return fail(inner, "holds a character above U+00FF (texts are 8-bit)");
            out = new codec::String(text);
            return true;
        }
        if (type == codec::kByteArrayName) {
            if (!body.is_string()) return fail(inner, "must be a string of hex digits");
            common::ByteVector bytes;
            std::string hexError;
            if (!parseHex(body.get_ref<const std::string&>(), bytes, hexError))
                return fail(inner, hexError);
            out = new codec::ByteArray(bytes);
            return true;
        }
        if (type == codec::kGLongArrayName) {
            if (!body.is_array()) return fail(inner, "must be a list of integers");
            auto* numbers = new codec::GLongArray();
            out = numbers;
            for (std::size_t i = 0; i < body.size(); ++i) {
                std::int64_t number;
                if (!integer(body[i], inner + "[" + std::to_string(i) + "]", number)) return false;
                numbers->add(number);
            }
            return true;
        }
        if (type == codec::kCollectionName || type == codec::kArrayName) {
            if (!body.is_array()) return fail(inner, "must be a list");
            codec::ValueContainer* container =
                type == codec::kArrayName ? static_cast<codec::ValueContainer*>(new codec::Array())
                                          : new codec::Collection();
            out = container;
            for (std::size_t i = 0; i < body.size(); ++i) {
                codec::Value* item = nullptr;
                const bool ok = value(body[i], inner + "[" + std::to_string(i) + "]", item);
                container->add(item);
                if (!ok) return false;
            }
            return true;
        }
        return fail(where, "has the unknown type name \"" + type + "\"");
    }

  private:
    bool integer(const json& body, const std::string& where, std::int64_t& number) {
        if (body.is_number_unsigned()) {
            const auto u = body.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(where, "is outside the signed 64-bit range");
            number = static_cast<std::int64_t>(u);
            return true;
        }
        if (body.is_number_integer()) {
            number = body.get<std::int64_t>();
            return true;
        }
        if (body.is_number_float())
            return fail(where, "must be an integer in the signed 64-bit range");
        return fail(where, "must be an integer");
    }

    bool fail(const std::string& where, const std::string& what) {
        error = where + " " + what;
        return false;
    }

    std::string& error;
};

}  // namespace

json toJson(const codec::ValueList& values) {
    json list = json::array();
    for (const codec::Value* value : values) list.push_back(valueToJson(value));
    return list;
}

bool fromJson(const json& document, codec::ValueList& values, std::string& error) {
    if (!document.is_array()) {
        error = "$ must be a list of values";
        return false;
    }
    Builder builder(error);
    for (std::size_t i = 0; i < document.size(); ++i) {
        codec::Value* value = nullptr;
        const bool ok = builder.value(document[i], "$[" + std::to_string(i) + "]", value);
        values.push_back(value);
        if (!ok) return false;
    }
    return true;
}

bool parseHex(const std::string& text, common::ByteVector& bytes, std::string& error) {
    bytes.clear();
    int high = -1;
    std::size_t highAt = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            if (high >= 0) {
                error = "lone hex digit at character " + std::to_string(highAt + 1);
                return false;
            }
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            error = std::string("bad hex digit '") + static_cast<char>(c) + "' at character " +
                    std::to_string(i + 1);
            return false;
        }
        if (high < 0) {
            high = digit;
            highAt = i;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "lone hex digit at character " + std::to_string(highAt + 1);
        return false;
    }
    return true;
}

std::string toHex(const common::ByteVector& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace wire
