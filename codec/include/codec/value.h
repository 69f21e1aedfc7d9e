#pragma once
// The typed values every message is made of. A value is known only by the name its
// typeName returns; containers own their items. Values always live on the heap and are
// handled through a pointer to Value.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace codec {

// The class a value was made as, for the encoder, which dispatches on every value: one byte
// read instead of building its type name. Classes made outside this
// module are Foreign and are known only by their typeName.
enum class ValueKind : std::uint8_t {
    Foreign,
    Long,
    Bool,
    String,
    Array,
    GLongArray,
    ByteArray,
    Collection,
};

class Long;
class Bool;
class String;
class ByteArray;
class ValueContainer;
class GLongArray;

class Value {
  public:
    virtual ~Value();
    ValueKind kind() const { return madeAs; }
    // A new string each call; dispatch compares it with the literal names below.
    virtual std::string typeName() const = 0;
    // A copy of the content of a ByteArray, empty for every other type.
    virtual common::ByteVector bytes() const;

    // Blocks come from the value pool (value.cpp) instead of the general heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

  protected:
    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

  private:
    // Only this module's final classes name their kind, so a Foreign class cannot pass for one.
    explicit Value(ValueKind kind) : madeAs(kind) {}
    friend class Long;
    friend class Bool;
    friend class String;
    friend class ByteArray;
    friend class ValueContainer;
    friend class GLongArray;

    ValueKind madeAs = ValueKind::Foreign;
};

// An ordered sequence of value pointers; a null entry is legal and means "no value".
// Whoever holds a decoded list owns its values (see deleteValues and OwnedValues).
using ValueList = std::vector<Value*>;

inline constexpr const char* kLongName = "Long";
inline constexpr const char* kBoolName = "Bool";
inline constexpr const char* kStringName = "String";
inline constexpr const char* kCollectionName = "Collection";
inline constexpr const char* kArrayName = "Array";
inline constexpr const char* kByteArrayName = "ByteArray";
inline constexpr const char* kGLongArrayName = "GLongArray";

class Long final : public Value {
  public:
    explicit Long(std::int64_t value) : Value(ValueKind::Long), number(value) {}
    std::string typeName() const override;
    std::int64_t value() const { return number; }

  private:
    std::int64_t number;
};

class Bool final : public Value {
  public:
    explicit Bool(bool value) : Value(ValueKind::Bool), truth(value ? 1 : 0) {}
    std::string typeName() const override;
    bool value() const { return truth != 0; }

  private:
    std::uint8_t truth;
};

class String final : public Value {
  public:
    explicit String(const std::string& text) : String(text.data(), text.size()) {}
    // Takes the characters over without a copy.
    explicit String(std::string&& text) : Value(ValueKind::String), chars(std::move(text)) {}
    explicit String(const char* text);
    String(const char* data, std::size_t length)
        : Value(ValueKind::String), chars(data ? data : "", data ? length : 0) {}
    std::string typeName() const override;
    // The characters without a copy, valid while the value lives.
    std::string_view text() const { return chars; }

  private:
    std::string chars;
};

class ByteArray final : public Value {
  public:
    explicit ByteArray(common::ByteVector data)
        : Value(ValueKind::ByteArray), content(std::move(data)) {}
    std::string typeName() const override;
    common::ByteVector bytes() const override;
    // The bytes without a copy, for code that only reads them.
    const common::ByteVector& data() const { return content; }

  private:
    common::ByteVector content;
};

// Shared storage of Collection and Array: an ordered list of owned items, read from first to
// last. Items are deleted from first to last with their container.
class ValueContainer : public Value {
  public:
    ~ValueContainer() override;
    // Takes ownership; the same value must not be added to two containers.
    void add(Value* item) { slots.push_back(item); }
    std::int32_t size() const { return static_cast<std::int32_t>(slots.size()); }
    // Null for an index out of range (or a null entry).
    Value* item(std::int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < slots.size() ? slots[index]
                                                                            : nullptr;
    }
    // Copies of the item pointers; the container keeps ownership, so the copy is valid only
    // while the container lives.
    ValueList items() const { return slots; }
    // Hands every item to the caller and leaves the container empty.
    ValueList detachItems();
    void reserve(std::size_t items) { slots.reserve(items); }
    // Takes ownership of the n items from first, appended in order.
    void adoptItems(Value* const* first, std::size_t n) {
        slots.insert(slots.end(), first, first + n);
    }

  protected:
    explicit ValueContainer(ValueKind kind) : Value(kind) {}

  private:
    ValueList slots;
};

// Items of any type, null items allowed.
class Collection final : public ValueContainer {
  public:
    Collection() : ValueContainer(ValueKind::Collection) {}
    std::string typeName() const override;
};

// Items of one type: the first item decides how the codec writes all of them.
class Array final : public ValueContainer {
  public:
    Array() : ValueContainer(ValueKind::Array) {}
    std::string typeName() const override;
    // The first item's type name; empty when the array is empty or starts with null.
    std::string elementTypeName() const;
};

// Signed 64-bit integers, built by senders only: the decoder turns them into an Array of Long.
class GLongArray final : public Value {
  public:
    GLongArray() : Value(ValueKind::GLongArray) {}
    std::string typeName() const override;
    void add(std::int64_t value) { numbers.push_back(value); }
    std::int32_t size() const { return static_cast<std::int32_t>(numbers.size()); }
    // 0 for an index out of range.
    std::int64_t at(std::int32_t index) const;
    const std::vector<std::int64_t>& values() const { return numbers; }

  private:
    std::vector<std::int64_t> numbers;
};

// Typed reads of a value whose type the caller knows by its position in a message. Null and
// a value of another type both give the default of the asked type, so a message of an
// unexpected shape cannot crash the reader.
std::int64_t longValue(const Value* value);
bool boolValue(const Value* value);
std::string stringValue(const Value* value);
common::ByteVector byteArrayValue(const Value* value);

// Deletes every non-null entry and empties the list.
void deleteValues(ValueList& values);

// Owns a list of values for a scope (a decoded message, a built request).
class OwnedValues {
  public:
    OwnedValues() = default;
    explicit OwnedValues(ValueList values) : list(std::move(values)) {}
    ~OwnedValues() { deleteValues(list); }
    OwnedValues(OwnedValues&& other) noexcept : list(std::move(other.list)) { other.list.clear(); }
    OwnedValues& operator=(OwnedValues&& other) noexcept;
    OwnedValues(const OwnedValues&) = delete;
    OwnedValues& operator=(const OwnedValues&) = delete;

    ValueList& values() { return list; }
    const ValueList& values() const { return list; }
    std::size_t size() const { return list.size(); }
    Value* operator[](std::size_t index) const {
        return index < list.size() ? list[index] : nullptr;
    }
    // Gives the values back to the caller, who owns them from then on.
    ValueList release();

  private:
    ValueList list;
};

// A deep copy (null stays null); for handlers that keep part of a message they must free.
Value* cloneValue(const Value* value);
ValueList cloneValues(const ValueList& values);

// Same type names and the same content, recursively.
bool sameValue(const Value* a, const Value* b);
bool sameValues(const ValueList& a, const ValueList& b);

// A short readable form such as [Collection[String "pack", Long 5]], for test failures and
// debugging output.
std::string describeValue(const Value* value);
std::string describeValues(const ValueList& values);

}  // namespace codec
