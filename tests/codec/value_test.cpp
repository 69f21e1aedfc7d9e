#include "codec/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "codec_fixture.h"

namespace codec {
namespace {

using namespace codec::testing;

TEST(ValueModel, EachTypeNamesItself) {
    const struct {
        Value* value;
        const char* name;
    } rows[] = {
        {new Long(1), "Long"},
        {new Bool(true), "Bool"},
        {new String("x"), "String"},
        {new Collection(), "Collection"},
        {new Array(), "Array"},
        {new ByteArray({1}), "ByteArray"},
        {new GLongArray(), "GLongArray"},
    };
    for (const auto& row : rows) {
        std::unique_ptr<Value> owned(row.value);
        EXPECT_EQ(row.value->typeName(), row.name);
        // Only a ByteArray has bytes.
        EXPECT_EQ(row.value->bytes().empty(), std::string(row.name) != "ByteArray") << row.name;
    }
}

TEST(ValueModel, BytesIsACopyOfTheContent) {
    ByteArray data({0x01, 0x02});
    common::ByteVector copy = data.bytes();
    EXPECT_EQ(copy, (common::ByteVector{0x01, 0x02}));
    copy[0] = 9;
    EXPECT_EQ(data.bytes(), (common::ByteVector{0x01, 0x02}));
}

TEST(ValueModel, ElementTypeNameFollowsTheFirstItem) {
    Array empty;
    EXPECT_EQ(empty.elementTypeName(), "");
    Array strings;
    strings.add(S("a"));
    strings.add(L(1));
    EXPECT_EQ(strings.elementTypeName(), "String");
    Array startsWithNull;
    startsWithNull.add(nullptr);
    EXPECT_EQ(startsWithNull.elementTypeName(), "");
}

TEST(ValueModel, AccessorsGiveTheDefaultForNullAndForAnotherType) {
    std::unique_ptr<Value> number(L(-7)), truth(B(true)), text(S("abc")), data(Bytes({5, 6}));
    EXPECT_EQ(longValue(number.get()), -7);
    EXPECT_TRUE(boolValue(truth.get()));
    EXPECT_EQ(stringValue(text.get()), "abc");
    EXPECT_EQ(byteArrayValue(data.get()), (common::ByteVector{5, 6}));

    EXPECT_EQ(longValue(nullptr), 0);
    EXPECT_FALSE(boolValue(nullptr));
    EXPECT_EQ(stringValue(nullptr), "");
    EXPECT_TRUE(byteArrayValue(nullptr).empty());

    // A message of an unexpected shape: each accessor asked for the wrong type.
    EXPECT_EQ(longValue(text.get()), 0);
    EXPECT_FALSE(boolValue(number.get()));
    EXPECT_EQ(stringValue(number.get()), "");
    EXPECT_TRUE(byteArrayValue(text.get()).empty());
    // A foreign class that merely claims a known name is not read as that type.
    int deleted = 0;
    Probe impostor(&deleted, "Long");
    EXPECT_EQ(longValue(&impostor), 0);
}

TEST(ValueModel, DeletingAContainerReleasesTheWholeTree) {
    int deleted = 0;
    auto* inner = new Array();
    inner->add(new Probe(&deleted));
    inner->add(new Probe(&deleted));
    auto* root = new Collection();
    root->add(nullptr);
    root->add(new Probe(&deleted));
    root->add(inner);
    EXPECT_EQ(root->size(), 3);
    delete static_cast<Value*>(root);
    EXPECT_EQ(deleted, 3);
}

// Records when it is deleted, to show the order a tree is taken apart in.
class Marker final : public Value {
  public:
    Marker(std::vector<int>& log, int mark) : log(log), mark(mark) {}
    ~Marker() override { log.push_back(mark); }
    std::string typeName() const override { return "Marker"; }

  private:
    std::vector<int>& log;
    int mark;
};

TEST(ValueModel, ADeepTreeIsDeletedFromFirstItemToLastAtEveryLevel) {
    // Deeper than a decoded message may be, with every kind of item at each level.
    constexpr int kLevels = 150;
    std::vector<int> log;
    auto* root = new Collection();
    ValueContainer* level = root;
    for (int i = 0; i < kLevels; ++i) {
        level->add(new Marker(log, i));
        level->add(L(i));
        level->add(nullptr);
        level->add(S("short"));
        level->add(S("a text longer than the small-string buffer " + std::to_string(i)));
        level->add(B(true));
        level->add(Bytes({1, 2}));
        level->add(G({1, 2}));
        auto* deeper = i % 2 ? static_cast<ValueContainer*>(new Array())
                             : static_cast<ValueContainer*>(new Collection());
        level->add(deeper);
        level->add(new Marker(log, -i));
        level = deeper;
    }
    delete root;
    std::vector<int> expected;
    for (int i = 0; i < kLevels; ++i) expected.push_back(i);
    for (int i = kLevels - 1; i >= 0; --i) expected.push_back(-i);
    EXPECT_EQ(log, expected);
}

TEST(ValueModel, ValuesMadeAfterAWideTreeIsFreedAreDistinct) {
    // Many values of one size freed in one go on a fresh thread; what is made next must not
    // share memory.
    std::thread worker([] {
        for (int round = 0; round < 3; ++round) {
            ValueList wide;
            auto* numbers = new Array();
            auto* texts = new Collection();
            for (int i = 0; i < 3000; ++i) {
                numbers->add(L(i));
                texts->add(S(std::to_string(i)));
            }
            wide.push_back(numbers);
            wide.push_back(texts);
            deleteValues(wide);
            std::vector<Value*> made;
            for (int i = 0; i < 4000; ++i) {
                made.push_back(L(i));
                made.push_back(S(std::to_string(i)));
                made.push_back(new Array());
            }
            std::set<Value*> distinct(made.begin(), made.end());
            ASSERT_EQ(distinct.size(), made.size());
            for (int i = 0; i < 4000; ++i) {
                ASSERT_EQ(longValue(made[3 * static_cast<std::size_t>(i)]), i);
                ASSERT_EQ(stringValue(made[3 * static_cast<std::size_t>(i) + 1]),
                          std::to_string(i));
            }
            deleteValues(made);
        }
    });
    worker.join();
}

TEST(ValueModel, ItemsAreCopiesOfThePointersInInsertionOrder) {
    int deleted = 0;
    Collection collection;
    Value* first = S("first");
    Value* second = new Probe(&deleted);
    collection.add(first);
    collection.add(second);
    ValueList items = collection.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], first);
    EXPECT_EQ(items[1], second);
    items.clear();
    EXPECT_EQ(collection.item(1), second);  // still owned by the collection
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(collection.item(2), nullptr);
    EXPECT_EQ(collection.item(-1), nullptr);
}

TEST(ValueModel, DetachedItemsBelongToTheCaller) {
    int deleted = 0;
    ValueList detached;
    {
        Collection collection;
        collection.add(new Probe(&deleted));
        detached = collection.detachItems();
        EXPECT_EQ(collection.size(), 0);
    }
    EXPECT_EQ(deleted, 0);
    deleteValues(detached);
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(detached.empty());
}

TEST(ValueModel, OwnedValuesFreesOnceEvenWhenMoved) {
    int deleted = 0;
    {
        OwnedValues a(ValueList{new Probe(&deleted), nullptr});
        OwnedValues b(std::move(a));
        OwnedValues c;
        c = std::move(b);
        EXPECT_EQ(c.size(), 2u);
        EXPECT_EQ(c[5], nullptr);
    }
    EXPECT_EQ(deleted, 1);
    OwnedValues kept(ValueList{new Probe(&deleted)});
    ValueList mine = kept.release();
    EXPECT_EQ(deleted, 1);
    deleteValues(mine);
    EXPECT_EQ(deleted, 2);
}

TEST(ValueModel, GLongArrayHoldsIntegersInOrder) {
    GLongArray numbers;
    numbers.add(3);
    numbers.add(-4);
    EXPECT_EQ(numbers.size(), 2);
    EXPECT_EQ(numbers.at(0), 3);
    EXPECT_EQ(numbers.at(1), -4);
    EXPECT_EQ(numbers.at(2), 0);
}

TEST(ValueModel, CloneIsDeepAndEqual) {
    OwnedValues original(
        ValueList{C({S("a"), nullptr, A({G({1, 2}), A({})})}), Bytes({9}), B(false), L(-3)});
    OwnedValues copy(cloneValues(original.values()));
    EXPECT_TRUE(sameValues(original.values(), copy.values()));
    EXPECT_NE(original[0], copy[0]);
    EXPECT_EQ(
        describeValues(copy.values()),
        "[Collection[String \"a\", null, Array[GLongArray[1, 2], Array[]]], ByteArray 09, Bool "
        "false, Long -3]");

    // Any difference in type or content is seen.
    OwnedValues other(
        ValueList{C({S("a"), nullptr, A({G({1, 3}), A({})})}), Bytes({9}), B(false), L(-3)});
    EXPECT_FALSE(sameValues(original.values(), other.values()));
    OwnedValues asArray(ValueList{A({S("a")})});
    OwnedValues asCollection(ValueList{C({S("a")})});
    EXPECT_FALSE(sameValues(asArray.values(), asCollection.values()));
}

// A tree built on one thread and freed on another (as a receive thread's messages are) must
// leave every other value intact.
TEST(ValueModel, ValuesMayBeFreedOnAnotherThread) {
    ValueList built;
    std::thread maker([&] {
        for (int i = 0; i < 2000; ++i)
            built.push_back(C({S("a text longer than the small-string buffer " + std::to_string(i)),
                               L(i), A({G({1, 2, 3})}), Bytes({1, 2}), B(i % 2 == 0)}));
    });
    maker.join();
    std::thread freer([&] {
        // Recycled blocks on this thread must not overlap values still alive.
        ValueList fresh;
        for (int i = 0; i < 1000; ++i) {
            delete built[static_cast<std::size_t>(i)];
            fresh.push_back(S(std::to_string(i)));
        }
        for (std::size_t i = 1000; i < built.size(); ++i)
            ASSERT_EQ(longValue(static_cast<Collection*>(built[i])->item(1)),
                      static_cast<std::int64_t>(i));
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(stringValue(fresh[static_cast<std::size_t>(i)]), std::to_string(i));
        deleteValues(fresh);
    });
    freer.join();
    built.erase(built.begin(), built.begin() + 1000);
    deleteValues(built);
}

}  // namespace
}  // namespace codec
