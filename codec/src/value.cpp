#include "codec/value.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace codec {

namespace {

// Values are made and freed in bursts (a decoded message is a tree of a few hundred of them),
// and on the product's heap a block costs about 90 ns to take and give back, more than the
// rest of decoding a timings report: freed values' blocks are kept for the next message, up
// to a bound, in one list per size. One list for the process, behind a spin lock that only
// a test's threads ever contend for. Off under AddressSanitizer, so that a use of a freed
// value is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZENK_VALUE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENK_VALUE_POOL 0
#endif
#endif
#ifndef ZENK_VALUE_POOL
#define ZENK_VALUE_POOL 1
#endif

class ValuePool {
  public:
    void* take(std::size_t size) {
        const std::size_t list = listOf(size);
        if (ZENK_VALUE_POOL && list < kLists) {
            Hold hold(busy);
            if (Free* block = heads[list]) {
                heads[list] = block->next;
                --counts[list];
                return block;
            }
        }
        return ::operator new(list < kLists ? (list + 1) * kGrain : size);
    }

    void give(void* block, std::size_t size) noexcept {
        const std::size_t list = listOf(size);
        if (ZENK_VALUE_POOL && list < kLists) {
            Hold hold(busy);
            if (counts[list] < kMostKept) {
                heads[list] = new (block) Free{heads[list]};
                ++counts[list];
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    struct Free {
        Free* next;
    };
    class Hold {
      public:
        explicit Hold(std::atomic_flag& flag) : flag(flag) {
            while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        }
        ~Hold() { flag.clear(std::memory_order_release); }

      private:
        std::atomic_flag& flag;
    };

    static constexpr std::size_t kGrain = 8;
    static constexpr std::size_t kLists = 8;        // blocks of 8 to 64 bytes: every value class
    static constexpr std::size_t kMostKept = 1024;  // per list: more than a report holds
    static std::size_t listOf(std::size_t size) { return size ? (size - 1) / kGrain : kLists; }

    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    Free* heads[kLists] = {};
    std::size_t counts[kLists] = {};
};

// Never destroyed, so values freed by other objects' destructors at exit still find it.
ValuePool& pool() {
    static ValuePool* const shared = new ValuePool();
    return *shared;
}

}  // namespace

void* Value::operator new(std::size_t size) {
    return pool().take(size);
}

void Value::operator delete(void* block, std::size_t size) noexcept {
    if (block) pool().give(block, size);
}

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
