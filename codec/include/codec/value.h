#pragma once
// The typed values every message is made of. A value is known only by the name its
// typeName returns; containers own their items. Values always live on the heap and are
// handled through a pointer to Value.

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace codec {

// The per-thread block cache behind values: blocks of up to a few hundred bytes are kept
// for reuse on the thread that frees them; larger ones use the general heap. Under
// AddressSanitizer it is off, so every use after free of a value is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZENK_VALUE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENK_VALUE_BLOCKS 0
#endif
#endif
#ifndef ZENK_VALUE_BLOCKS
#define ZENK_VALUE_BLOCKS 1
#endif

namespace detail {
// What deletes a tree reaches past the public interface (the String's characters, the
// container's slots); defined with the values.
class ValueRelease;

void* allocateBlockSlow(std::size_t size);
void releaseBlockSlow(void* block, std::size_t size) noexcept;

#if ZENK_VALUE_BLOCKS
struct FreeBlock;
// n blocks of one size, linked from first to last, when the fast way cannot take them.
void releaseChainSlow(FreeBlock* first, FreeBlock* last, std::uint32_t n,
                      std::size_t size) noexcept;

inline constexpr std::size_t kBlockGrain = 16;
inline constexpr std::size_t kBlockClasses = 16;         // 16 to 256 bytes
inline constexpr std::uint32_t kMaxCachedBlocks = 1024;  // per class and thread

struct FreeBlock {
    FreeBlock* next;
};
// Trivially destructible and constant-initialised, so reaching it costs no guard; a cleaner
// in value_blocks.cpp empties it when the thread ends, and then marks every list full, so a
// block freed later takes the slow path without a test of its own on the fast one.
struct BlockCache {
    FreeBlock* heads[kBlockClasses];
    std::uint32_t counts[kBlockClasses];
    bool closed;
};
// In a position-independent executable the thread's cache sits at a fixed offset from the
// thread pointer: reached without first loading that offset (a shared library keeps the
// general model).
#if defined(__ELF__) && defined(__PIE__)
#define ZENK_BLOCK_CACHE_TLS [[gnu::tls_model("local-exec")]]
#else
#define ZENK_BLOCK_CACHE_TLS
#endif
ZENK_BLOCK_CACHE_TLS extern constinit thread_local BlockCache blockCache;

constexpr std::size_t blockClass(std::size_t size) {
    return (size + kBlockGrain - 1) / kBlockGrain - 1;  // size 0 wraps round: the slow path
}

// The common cases inline: a cached block out, a block back into a list that already has
// some (an empty list, a full one, a closed cache or a large block take the slow path).
[[gnu::always_inline]] inline void* allocateBlock(std::size_t size) {
    const std::size_t index = blockClass(size);
    if (index < kBlockClasses) {
        if (FreeBlock* block = blockCache.heads[index]) {
            blockCache.heads[index] = block->next;
            --blockCache.counts[index];
            return block;
        }
    }
    return allocateBlockSlow(size);
}
[[gnu::always_inline]] inline void releaseBlock(void* block, std::size_t size) noexcept {
    const std::size_t index = blockClass(size);
    if (block && index < kBlockClasses && blockCache.counts[index] - 1 < kMaxCachedBlocks - 1) {
        auto* free = static_cast<FreeBlock*>(block);
        free->next = blockCache.heads[index];
        blockCache.heads[index] = free;
        ++blockCache.counts[index];
        return;
    }
    releaseBlockSlow(block, size);
}
#else
inline void* allocateBlock(std::size_t size) {
    return allocateBlockSlow(size);
}
inline void releaseBlock(void* block, std::size_t size) noexcept {
    releaseBlockSlow(block, size);
}
#endif
}  // namespace detail

// The class a value was made as, for readers that dispatch on it often (the codec, the
// deleters): one byte read instead of a type-information lookup. Classes made outside this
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

    // Values are small and made and freed in bursts (every message decoded is a tree of
    // them), so they come from a per-thread cache of blocks instead of the general heap.
    [[gnu::always_inline]] static void* operator new(std::size_t size) {
        return detail::allocateBlock(size);
    }
    [[gnu::always_inline]] static void operator delete(void* block, std::size_t size) noexcept {
        detail::releaseBlock(block, size);
    }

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
    explicit String(const char* text);
    String(const char* data, std::size_t length);
    ~String() override { releaseChars(); }
    std::string typeName() const override;
    // The characters without a copy, valid while the value lives.
    std::string_view text() const { return {chars, length}; }
    // Where a String of at most kInline characters keeps them (every such String does): for a
    // reader that knows the length, without reading their address first.
    const char* inlineText() const { return inlineChars; }
    // A String of length characters that the caller fills in place through chars (for a
    // reader that copies them straight from its input).
    [[gnu::always_inline]] static String* withLength(std::size_t length, char*& chars) {
        auto* made = new String(Unfilled{}, length);
        chars = made->chars;
        return made;
    }

    // The same in a block the caller took from the value block cache for a String.
    [[gnu::always_inline]] static String* inBlock(void* block, std::size_t length, char*& chars) {
        auto* made = ::new (block) String(Unfilled{}, length);
        chars = made->chars;
        return made;
    }

    static constexpr std::size_t kInline = 40;  // most keys and values fit in the object itself

    // Characters a String made by withLength(length) may have written past length (scratch
    // room a reader can use for whole-word stores).
    static std::size_t writableChars(std::size_t length) {
        return length <= kInline ? kInline : length;
    }

  private:
    friend class detail::ValueRelease;
    struct Unfilled {};
    String(Unfilled, std::size_t size)
        : Value(ValueKind::String),
          chars(size <= kInline ? inlineChars : static_cast<char*>(detail::allocateBlock(size))),
          length(size) {}

    void releaseChars() {
        if (chars != inlineChars) detail::releaseBlock(chars, length);
    }

    char* chars;  // inline, or from the value block cache; not terminated
    std::size_t length;
    char inlineChars[kInline];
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
    void add(Value* item) {
        if (count == room) grow(count + 1);
        slots[count++] = item;
    }
    std::int32_t size() const { return static_cast<std::int32_t>(count); }
    // Null for an index out of range (or a null entry).
    Value* item(std::int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < count ? slots[index] : nullptr;
    }
    // Copies of the item pointers; the container keeps ownership, so the copy is valid only
    // while the container lives.
    ValueList items() const { return ValueList(slots, slots + count); }
    // The size() item pointers themselves, for readers that walk them in place.
    Value* const* itemData() const { return slots; }
    // Where the object itself keeps up to kInlineItems items; itemData() is this unless the
    // items outgrew it (or room for more was reserved).
    Value* const* inlineItemData() const { return inlineSlots; }
    // Hands every item to the caller and leaves the container empty.
    ValueList detachItems();
    // Items a container holds without a block for its slots.
    static constexpr std::size_t kInlineItems = 4;
    void reserve(std::size_t items) {
        if (items > room) grow(items);
    }
    // Takes ownership of n items, appended in order.
    void adoptItems(Value* const* first, std::size_t n) {
        if (count + n > room) grow(count + n);  // exactly the size needed when still empty
        // Most containers of a message hold a few items: a plain loop beats a library call.
        for (std::size_t i = 0; i < n; ++i) slots[count + i] = first[i];
        count += n;
    }
    // For a reader that fills a new, empty container in place with at most kInlineItems
    // items: where they go, and then their number, which must be given before the container
    // is read or deleted.
    Value** inlineItems() { return inlineSlots; }
    void adoptedInline(std::size_t n) { count = n; }

  protected:
    explicit ValueContainer(ValueKind kind) : Value(kind) {}

  private:
    friend class detail::ValueRelease;
    void grow(std::size_t atLeast);
    void releaseSlots() {
        if (slots != inlineSlots) detail::releaseBlock(slots, room * sizeof(Value*));
    }

    static constexpr std::size_t kInline = kInlineItems;  // most containers of a message are small

    // Item slots inline, or from the value block cache, so a decoded tree costs few heap calls.
    Value** slots = inlineSlots;
    std::size_t count = 0;
    std::size_t room = kInline;
    Value* inlineSlots[kInline] = {};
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
