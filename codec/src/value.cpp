#include "codec/value.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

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

String::String(const char* text) : String(text ? text : "", text ? std::strlen(text) : 0) {}

String::String(const char* data, std::size_t size)
    : Value(ValueKind::String),
      chars(size <= kInline ? inlineChars : static_cast<char*>(detail::allocateBlock(size))),
      length(size) {
    if (size) std::memcpy(chars, data, size);
}

class detail::ValueRelease {
  public:
    static void chars(String* text) { text->releaseChars(); }
    static Value* const* items(const ValueContainer* container) { return container->slots; }
    static std::size_t count(const ValueContainer* container) { return container->count; }
    static void slots(ValueContainer* container) { container->releaseSlots(); }
};

namespace {

#if ZENK_VALUE_BLOCKS
using detail::FreeBlock;
using detail::ValueRelease;

// Blocks of one size class given back during one walk of a tree: linked in the order they are
// freed and handed to the thread's list in one step at the end, so a walk does not update the
// list's head and count once per value.
struct Chain {
    FreeBlock first{nullptr};  // first.next is the oldest block
    FreeBlock* last = &first;
    std::uint32_t n = 0;

    void give(std::size_t size) noexcept {
        if (n == 0) return;
        const std::size_t index = detail::blockClass(size);
        detail::BlockCache& cache = detail::blockCache;
        // A list that is empty (its thread's clean-up perhaps not yet armed), would overflow,
        // or is closed (marked full) takes the slow way.
        const std::uint32_t count = cache.counts[index];
        if (count != 0 && n <= detail::kMaxCachedBlocks - count) [[likely]] {
            last->next = cache.heads[index];
            cache.heads[index] = first.next;
            cache.counts[index] = count + n;
            return;
        }
        detail::releaseChainSlow(first.next, last, n, size);
    }
};

// The classes a decoded tree is made of are final and hold nothing that needs a destructor
// but their blocks, so those are released without a call; anything else goes through its
// destructor. Containers are walked with a stack of their own, so the ends of the chains stay
// in registers from the first value to the last; a tree deeper than the stack goes on through
// the destructor of the container that does not fit, with chains of its own. A container and
// the containers in it are read by loops of their own, so only what is deeper than that goes
// through the stack, whose loads would wait for the stores just made. The walk starts on a
// 64-byte line, so its speed does not change with the size of the code placed before it.
[[gnu::aligned(64)]] void releaseAll(Value* const* items, std::size_t n) {
    // One chain per class: a String and a container are often of the same size class.
    constexpr std::size_t kLongs = 0;
    constexpr std::size_t kStrings = 1;
    constexpr std::size_t kContainers =
        detail::blockClass(sizeof(String)) == detail::blockClass(sizeof(Array)) ? 1 : 2;
    constexpr std::size_t kChains = kContainers + 1;
    Chain chains[kChains];
    FreeBlock* last[kChains];
    std::uint32_t count[kChains];
    for (std::size_t i = 0; i < kChains; ++i) {
        last[i] = &chains[i].first;
        count[i] = 0;
    }
    auto link = [&](std::size_t chain, void* block) __attribute__((always_inline)) {
        auto* free = static_cast<FreeBlock*>(block);
        last[chain]->next = free;
        last[chain] = free;
        ++count[chain];
    };
    // True when item is gone; false for a container, whose items go first. Compares rather
    // than a switch: the CPU guesses a compare per kind better than one jump over all of them.
    auto leaf = [&](Value * item) __attribute__((always_inline)) {
        const ValueKind kind = item->kind();
        if (kind == ValueKind::Long) {
            link(kLongs, item);
        } else if (kind == ValueKind::String) {
            ValueRelease::chars(static_cast<String*>(item));
            link(kStrings, item);
        } else if (kind == ValueKind::Array || kind == ValueKind::Collection) {
            return false;
        } else if (kind == ValueKind::Bool) {
            delete static_cast<Bool*>(item);
        } else {
            delete item;
        }
        return true;
    };
    auto emptied = [&](ValueContainer * container) __attribute__((always_inline)) {
        ValueRelease::slots(container);
        link(kContainers, container);
    };

    struct Level {
        Value* const* next;
        Value* const* end;
        ValueContainer* container;  // released when the level above it is done
    };
    constexpr int kLevels = 32;
    Level levels[kLevels];
    int depth = 0;
    Value* const* next = items;
    Value* const* end = items + n;
    for (;;) {
        while (next != end) {
            Value* const item = *next++;
            if (!item || leaf(item)) continue;
            auto* const outer = static_cast<ValueContainer*>(item);
            Value* const* outerNext = ValueRelease::items(outer);
            Value* const* const outerEnd = outerNext + ValueRelease::count(outer);
            while (outerNext != outerEnd) {
                Value* const outerItem = *outerNext++;
                if (!outerItem || leaf(outerItem)) continue;
                auto* const inner = static_cast<ValueContainer*>(outerItem);
                Value* const* innerNext = ValueRelease::items(inner);
                Value* const* const innerEnd = innerNext + ValueRelease::count(inner);
                while (innerNext != innerEnd) {
                    Value* const innerItem = *innerNext++;
                    if (!innerItem || leaf(innerItem)) continue;
                    if (depth + 2 > kLevels) [[unlikely]] {
                        delete static_cast<ValueContainer*>(innerItem);
                        continue;
                    }
                    // Deeper still: the rest of inner, from this item on, becomes the range
                    // being read; outer and then the range this loop came from follow it.
                    levels[depth++] = {next, end, outer};
                    levels[depth++] = {outerNext, outerEnd, inner};
                    next = innerNext - 1;
                    end = innerEnd;
                    goto deeper;
                }
                emptied(inner);
            }
            emptied(outer);
        deeper:;
        }
        if (depth == 0) break;
        const Level& level = levels[--depth];
        emptied(level.container);
        next = level.next;
        end = level.end;
    }
    for (std::size_t i = 0; i < kChains; ++i) {
        chains[i].last = last[i];
        chains[i].n = count[i];
    }
    chains[kLongs].give(sizeof(Long));
    chains[kStrings].give(sizeof(String));
    if constexpr (kContainers != kStrings) chains[kContainers].give(sizeof(Array));
}
#else
// Without the cache every value is deleted on its own, so a use after free is still caught.
void releaseAll(Value* const* items, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) delete items[i];
}
#endif

}  // namespace

ValueContainer::~ValueContainer() {
    releaseAll(slots, count);
    releaseSlots();
}

void ValueContainer::grow(std::size_t atLeast) {
    std::size_t wanted = room * 2;
    if (wanted < atLeast) wanted = atLeast;
    auto** grown = static_cast<Value**>(detail::allocateBlock(wanted * sizeof(Value*)));
    if (count) std::memcpy(grown, slots, count * sizeof(Value*));
    if (slots != inlineSlots) detail::releaseBlock(slots, room * sizeof(Value*));
    slots = grown;
    room = wanted;
}

ValueList ValueContainer::detachItems() {
    ValueList out(slots, slots + count);
    count = 0;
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
    releaseAll(values.data(), values.size());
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
