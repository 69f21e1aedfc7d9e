#include "codec/value.h"

#include <cstdio>
#include <cstring>

namespace codec {

Value::~Value() = default;

common::ByteVector Value::bytes() const {
    return {};
}

std::string Long::typeName() const {
    return kLongName;
}
std::string Bool::typeName() const {
    return kBoolName;
}
std::string String::typeName() const {
    return kStringName;
}
std::string ByteArray::typeName() const {
    return kByteArrayName;
}
common::ByteVector ByteArray::bytes() const {
    return content;
}
std::string Collection::typeName() const {
    return kCollectionName;
}
std::string Array::typeName() const {
    return kArrayName;
}
std::string GLongArray::typeName() const {
    return kGLongArrayName;
}

String::String(const char* text) : String(text, text ? std::strlen(text) : 0) {}

ValueContainer::~ValueContainer() {
    for (Value* item : slots) delete item;
}

ValueList ValueContainer::detachItems() {
    ValueList out;
    out.swap(slots);
    return out;
}

std::string Array::elementTypeName() const {
    const Value* first = item(0);
    return first ? first->typeName() : std::string();
}

std::int64_t GLongArray::at(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= numbers.size()) return 0;
    return numbers[static_cast<std::size_t>(index)];
}

std::int64_t longValue(const Value* value) {
    return value && value->kind() == ValueKind::Long ? static_cast<const Long*>(value)->value() : 0;
}

bool boolValue(const Value* value) {
    return value && value->kind() == ValueKind::Bool && static_cast<const Bool*>(value)->value();
}

std::string stringValue(const Value* value) {
    return value && value->kind() == ValueKind::String
               ? std::string(static_cast<const String*>(value)->text())
               : std::string();
}

common::ByteVector byteArrayValue(const Value* value) {
    return value && value->kind() == ValueKind::ByteArray
               ? static_cast<const ByteArray*>(value)->data()
               : common::ByteVector();
}

void deleteValues(ValueList& values) {
    for (Value* value : values) delete value;
    values.clear();
}

OwnedValues& OwnedValues::operator=(OwnedValues&& other) noexcept {
    if (this != &other) {
        deleteValues(list);
        list = std::move(other.list);
        other.list.clear();
    }
    return *this;
}

ValueList OwnedValues::release() {
    ValueList out;
    out.swap(list);
    return out;
}

Value* cloneValue(const Value* value) {
    if (!value) return nullptr;
    if (const auto* number = dynamic_cast<const Long*>(value)) return new Long(number->value());
    if (const auto* truth = dynamic_cast<const Bool*>(value)) return new Bool(truth->value());
    if (const auto* text = dynamic_cast<const String*>(value))
        return new String(text->text().data(), text->text().size());
    if (const auto* data = dynamic_cast<const ByteArray*>(value))
        return new ByteArray(data->data());
    if (const auto* numbers = dynamic_cast<const GLongArray*>(value)) {
        auto* copy = new GLongArray();
        for (std::int64_t n : numbers->values()) copy->add(n);
        return copy;
    }
    if (const auto* container = dynamic_cast<const ValueContainer*>(value)) {
        ValueContainer* copy = dynamic_cast<const Array*>(value)
                                   ? static_cast<ValueContainer*>(new Array())
                                   : static_cast<ValueContainer*>(new Collection());
        copy->reserve(static_cast<std::size_t>(container->size()));
        for (std::int32_t i = 0; i < container->size(); ++i)
            copy->add(cloneValue(container->item(i)));
        return copy;
    }
    // A type of some other module: nothing here knows how to copy it.
    return nullptr;
}

ValueList cloneValues(const ValueList& values) {
    ValueList out;
    out.reserve(values.size());
    for (const Value* value : values) out.push_back(cloneValue(value));
    return out;
}

bool sameValue(const Value* a, const Value* b) {
    if (!a || !b) return a == b;
    if (a->typeName() != b->typeName()) return false;
    if (const auto* x = dynamic_cast<const Long*>(a)) return x->value() == longValue(b);
    if (const auto* x = dynamic_cast<const Bool*>(a)) return x->value() == boolValue(b);
    if (const auto* x = dynamic_cast<const String*>(a)) return x->text() == stringValue(b);
    if (const auto* x = dynamic_cast<const ByteArray*>(a)) return x->data() == byteArrayValue(b);
    if (const auto* x = dynamic_cast<const GLongArray*>(a)) {
        const auto* y = dynamic_cast<const GLongArray*>(b);
        return y && x->values() == y->values();
    }
    const auto* x = dynamic_cast<const ValueContainer*>(a);
    const auto* y = dynamic_cast<const ValueContainer*>(b);
    if (!x || !y) return false;
    if (x->size() != y->size()) return false;
    for (std::int32_t i = 0; i < x->size(); ++i)
        if (!sameValue(x->item(i), y->item(i))) return false;
    return true;
}

bool sameValues(const ValueList& a, const ValueList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameValue(a[i], b[i])) return false;
    return true;
}

namespace {

void describeInto(std::string& out, const Value* value) {
    if (!value) {
        out += "null";
        return;
    }
    if (const auto* x = dynamic_cast<const Long*>(value)) {
        out += "Long " + std::to_string(x->value());
        return;
    }
    if (const auto* x = dynamic_cast<const Bool*>(value)) {
        out += x->value() ? "Bool true" : "Bool false";
        return;
    }
    if (const auto* x = dynamic_cast<const String*>(value)) {
        out += "String \"";
        for (char c : x->text()) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
        out += '"';
        return;
    }
    if (const auto* x = dynamic_cast<const ByteArray*>(value)) {
        out += "ByteArray";
        for (std::uint8_t byte : x->data()) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", byte);
            out += hex;
        }
        return;
    }
    if (const auto* x = dynamic_cast<const GLongArray*>(value)) {
        out += "GLongArray[";
        for (std::size_t i = 0; i < x->values().size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(x->values()[i]);
        }
        out += ']';
        return;
    }
    if (const auto* x = dynamic_cast<const ValueContainer*>(value)) {
        out += value->typeName();
        out += '[';
        for (std::int32_t i = 0; i < x->size(); ++i) {
            if (i) out += ", ";
            describeInto(out, x->item(i));
        }
        out += ']';
        return;
    }
    out += value->typeName() + "?";
}

}  // namespace

std::string describeValue(const Value* value) {
    std::string out;
    describeInto(out, value);
    return out;
}

std::string describeValues(const ValueList& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        describeInto(out, values[i]);
    }
    out += ']';
    return out;
}

}  // namespace codec
