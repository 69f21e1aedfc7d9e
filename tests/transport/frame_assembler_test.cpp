#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/frame_assembler.h"

namespace {

using common::ByteVector;

struct RecordingOwner : transport::FrameOwner {
    std::vector<ByteVector> frames;
    int disconnects = 0;
    void queueFrame(const std::uint8_t* data, std::size_t size) override {
        frames.emplace_back(data, data + size);
    }
    void disconnect() override { ++disconnects; }
};

class Assembler : public transport::FrameAssembler {
  public:
    explicit Assembler(transport::FrameOwner* o) : FrameAssembler(o) {}
};

struct Case {
    const char* name;
    std::vector<ByteVector> chunks;
    std::vector<ByteVector> frames;
    bool unlimited = false;
    int disconnects = 0;
};

class FrameAssemblerTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameAssemblerTable, YieldsTheFramesOfTheStream) {
    const Case& c = GetParam();
    RecordingOwner owner;
    Assembler assembler(&owner);
    assembler.setUnlimitedFrames(c.unlimited);
    for (const auto& chunk : c.chunks) assembler.feed(chunk);
    EXPECT_EQ(owner.frames, c.frames);
    EXPECT_EQ(owner.disconnects, c.disconnects);
}

ByteVector oversizedStart() {
    ByteVector v{0xEA, 0x61};
    v.resize(2 + 100, 0x55);
    return v;
}

// Short frames (under 256 bytes) around one of 256 bytes, the last short one cut by the chunk:
// the walk changes between the two header forms in the middle of a chunk.
Case shortAndLongFramesMixed() {
    ByteVector first{0x00, 0x01, 0xAA, 0x01, 0x00};
    first.resize(first.size() + 256, 0x5A);
    first.insert(first.end(), {0x00, 0x02, 0xBB, 0xCC, 0x00, 0x03, 0x01});
    return Case{"ShortAndLongFramesMixed",
                {first, {0x02, 0x03, 0x00, 0x00}},
                {{0xAA}, ByteVector(256, 0x5A), {0xBB, 0xCC}, {0x01, 0x02, 0x03}, {}}};
}

// Runs of equal short frames: one ends at a header with the same second byte but a first byte
// that makes it 259 bytes long, another at the chunk cutting its last frame one byte short.
Case equalFramesRuns() {
    ByteVector first{0x00, 0x03, 1, 2, 3, 0x00, 0x03, 4, 5, 6, 0x00, 0x03, 7, 8, 9, 0x01, 0x03};
    first.resize(first.size() + 259, 0x77);
    first.insert(first.end(), {0x00, 0x02, 0xA1, 0xA2, 0x00, 0x02, 0xB1, 0xB2, 0x00, 0x02, 0xC1});
    return Case{"EqualFramesRuns",
                {first, {0xC2, 0x00, 0x02, 0xD1, 0xD2}},
                {{1, 2, 3},
                 {4, 5, 6},
                 {7, 8, 9},
                 ByteVector(259, 0x77),
                 {0xA1, 0xA2},
                 {0xB1, 0xB2},
                 {0xC1, 0xC2},
                 {0xD1, 0xD2}}};
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameAssemblerTable,
    ::testing::Values(
        Case{"OneChunkOneFrame", {{0x00, 0x03, 0x41, 0x42, 0x43}}, {{0x41, 0x42, 0x43}}},
        Case{"SplitHeaderAndPayload", {{0x00}, {0x03, 0x41}, {0x42, 0x43}}, {{0x41, 0x42, 0x43}}},
        Case{"ThreeFramesLastHeaderSplit",
             {{0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC, 0x00}, {0x00}},
             {{0xAA}, {0xBB, 0xCC}, {}}},
        Case{"HeaderAloneThenPayload", {{0x00, 0x02}, {0xBB, 0xCC}}, {{0xBB, 0xCC}}},
        Case{"EmptyFrame", {{0x00, 0x00}}, {{}}},
        Case{"EmptyChunksChangeNothing", {{}, {0x00}, {}, {0x01}, {}, {0x7F}}, {{0x7F}}},
        Case{"FrameThenHalfHeaderInOneChunk",
             {{0x00, 0x01, 0x10, 0x00}, {0x01, 0x20}},
             {{0x10}, {0x20}}},
        Case{"OversizedHeaderDisconnects", {oversizedStart()}, {}, false, 1},
        Case{"OversizedHeaderSplit", {{0xEA}, {0x61, 0x00}}, {}, false, 1},
        Case{"LimitItselfIsAccepted", {{0xEA, 0x60}}, {}, false, 0}, shortAndLongFramesMixed(),
        equalFramesRuns()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameAssembler, LiftedLimitAssemblesTheLongFrame) {
    RecordingOwner owner;
    Assembler assembler(&owner);
    assembler.setUnlimitedFrames(true);
    const std::size_t n = 0xEA61;  // one byte over the limit
    ByteVector stream{0xEA, 0x61};
    for (std::size_t i = 0; i < n; ++i) stream.push_back(static_cast<std::uint8_t>(i * 7));
    stream.insert(stream.end(), {0x00, 0x01, 0x99});
    // 1024-byte chunks, like the receive thread's reads.
    for (std::size_t p = 0; p < stream.size(); p += 1024) {
        std::size_t end = std::min(stream.size(), p + 1024);
        assembler.feed(ByteVector(stream.begin() + p, stream.begin() + end));
    }
    ASSERT_EQ(owner.frames.size(), 2u);
    EXPECT_EQ(owner.frames[0], ByteVector(stream.begin() + 2, stream.begin() + 2 + n));
    EXPECT_EQ(owner.frames[1], ByteVector{0x99});
    EXPECT_EQ(owner.disconnects, 0);
}

TEST(FrameAssembler, LargestFrameWithLimitLifted) {
    RecordingOwner owner;
    Assembler assembler(&owner);
    assembler.setUnlimitedFrames(true);
    ByteVector stream{0xFF, 0xFF};
    stream.resize(2 + 65535, 0xA5);
    assembler.feed(stream);
    ASSERT_EQ(owner.frames.size(), 1u);
    EXPECT_EQ(owner.frames[0].size(), 65535u);
}

// What frameOf writes is what the assembler reads back, for lengths that fill the header's
// low byte, carry into its high byte and fill both.
TEST(FrameOf, WritesTheBigEndianLengthTheAssemblerReadsBack) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                             transport::kMaxFramePayload}) {
        ByteVector payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        ByteVector frame = transport::frameOf(payload);
        ASSERT_EQ(frame.size(), size + 2) << size;
        EXPECT_EQ(frame[0], size >> 8) << size;
        EXPECT_EQ(frame[1], size & 0xFF) << size;
        RecordingOwner owner;
        Assembler assembler(&owner);
        assembler.setUnlimitedFrames(true);
        assembler.feed(frame);
        ASSERT_EQ(owner.frames.size(), 1u) << size;
        EXPECT_EQ(owner.frames[0], payload) << size;
    }
}

TEST(FrameAssembler, OversizedFrameIsDroppedAndTheNextStreamStartsClean) {
    RecordingOwner owner;
    Assembler assembler(&owner);
    assembler.feed(ByteVector{0xEA, 0x61, 0x01, 0x02});
    EXPECT_EQ(owner.disconnects, 1);
    // What the owner's disconnect does to a real connection; the bytes after it start anew.
    assembler.resetAssembly();
    assembler.feed(ByteVector{0x00, 0x01, 0x42});
    ASSERT_EQ(owner.frames.size(), 1u);
    EXPECT_EQ(owner.frames[0], ByteVector{0x42});
}

TEST(FrameAssembler, ResetDiscardsPartialFrameAndPendingHeaderByte) {
    RecordingOwner owner;
    Assembler assembler(&owner);
    assembler.feed(ByteVector{0x00, 0x05, 0x41});
    assembler.resetAssembly();
    assembler.feed(ByteVector{0x00, 0x01, 0x42});
    assembler.feed(ByteVector{0x00});  // a lone header byte ...
    assembler.resetAssembly();         // ... is dropped too
    assembler.feed(ByteVector{0x00, 0x01, 0x43});
    ASSERT_EQ(owner.frames.size(), 2u);
    EXPECT_EQ(owner.frames[0], ByteVector{0x42});
    EXPECT_EQ(owner.frames[1], ByteVector{0x43});
}

// The receive thread feeds while the window thread resets (a timed-out request's late answer).
// The reset must not wait for the feed in progress, and must not be lost: the partial state that
// feed leaves behind is dropped before the next chunk.
TEST(FrameAssembler, ResetFromAnotherThreadDuringAFeedDropsWhatThatFeedLeaves) {
    struct Tail {
        const char* name;
        ByteVector first;  // one whole frame, then what the reset must drop
    };
    for (const Tail& tail : {Tail{"partial payload", {0x00, 0x01, 0x11, 0x00, 0x05, 0x41}},
                             Tail{"lone header byte", {0x00, 0x01, 0x11, 0x00}}}) {
        // Holds the feed inside its first frame until the reset has returned, or gives up.
        struct GateOwner : RecordingOwner {
            std::atomic<bool> inside{false};
            std::atomic<bool> resetReturned{false};
            bool waitedOut = false;
            void queueFrame(const std::uint8_t* data, std::size_t size) override {
                if (frames.empty()) {
                    inside = true;
                    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!resetReturned.load() && !waitedOut)
                        waitedOut = std::chrono::steady_clock::now() > giveUp;
                }
                RecordingOwner::queueFrame(data, size);
            }
        } owner;
        Assembler assembler(&owner);
        std::thread receiver([&] { assembler.feed(tail.first); });
        while (!owner.inside.load()) std::this_thread::yield();
        assembler.resetAssembly();
        owner.resetReturned = true;
        receiver.join();
        assembler.feed(ByteVector{0x00, 0x01, 0x22});
        EXPECT_FALSE(owner.waitedOut) << tail.name << ": the reset waited for the feed";
        EXPECT_EQ(owner.frames, (std::vector<ByteVector>{{0x11}, {0x22}})) << tail.name;
    }
}

// Every way of cutting one stream must give the same frames.
TEST(FrameAssembler, EveryTwoCutChunkingGivesTheSameFrames) {
    const ByteVector stream{0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x00,
                            0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC};
    const std::vector<ByteVector> expected{{0x41, 0x42, 0x43}, {}, {0xAA}, {0xBB, 0xCC}};
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); ++b) {
            RecordingOwner owner;
            Assembler assembler(&owner);
            assembler.feed(ByteVector(stream.begin(), stream.begin() + a));
            assembler.feed(ByteVector(stream.begin() + a, stream.begin() + b));
            assembler.feed(ByteVector(stream.begin() + b, stream.end()));
            ASSERT_EQ(owner.frames, expected) << "cuts at " << a << " and " << b;
        }
    }
}

}  // namespace
