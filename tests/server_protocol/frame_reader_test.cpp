// The server's frame reader: the same frames however the stream is cut, and a refusal on the
// header of a frame over its limit.

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame_reader.h"

namespace {

using common::ByteVector;

// Every frame of the stream, fed in pieces of `piece` bytes; "over" marks a refusal.
std::vector<ByteVector> read(const ByteVector& stream, std::size_t piece, std::size_t limit) {
    protocol::FrameReader reader(limit);
    std::vector<ByteVector> frames;
    for (std::size_t start = 0; start < stream.size(); start += piece) {
        const std::size_t size = std::min(piece, stream.size() - start);
        std::size_t used = 0;
        while (used < size) {
            auto step = reader.next(stream.data() + start, size, &used);
            if (step == protocol::FrameReader::Step::Oversized) {
                frames.push_back({'o', 'v', 'e', 'r'});
                return frames;
            }
            if (step == protocol::FrameReader::Step::Frame) frames.push_back(reader.frame());
        }
    }
    return frames;
}

TEST(FrameReaderTest, FramesComeOutWholeHoweverTheStreamIsCut) {
    struct Case {
        const char* what;
        ByteVector stream;
        std::size_t limit;
        std::vector<ByteVector> frames;
    };
    const std::vector<Case> cases = {
        {"one frame", {0, 3, 'A', 'B', 'C'}, 100, {{'A', 'B', 'C'}}},
        {"three frames, the last empty",
         {0, 1, 0xAA, 0, 2, 0xBB, 0xCC, 0, 0},
         100,
         {{0xAA}, {0xBB, 0xCC}, {}}},
        {"a partial frame stays inside", {0, 1, 0xAA, 0, 5, 1, 2}, 100, {{0xAA}}},
        {"at the limit", {0, 2, 1, 2}, 2, {{1, 2}}},
        {"over the limit, after a good frame",
         {0, 1, 7, 0, 3, 1, 2, 3},
         2,
         {{7}, {'o', 'v', 'e', 'r'}}},
        {"the largest header", {0xFF, 0xFF}, 60000, {{'o', 'v', 'e', 'r'}}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read(c.stream, piece, c.limit), c.frames);
        }
    }
}

TEST(FrameReaderTest, FramedAddsTheBigEndianLengthAndRefusesWhatItCannotState) {
    EXPECT_EQ(protocol::framed({9, 8}), (ByteVector{0, 2, 9, 8}));
    EXPECT_EQ(protocol::framed({}), (ByteVector{0, 0}));
    EXPECT_EQ(protocol::framed(ByteVector(0xFFFF, 1)).size(), 0xFFFFu + 2);
    EXPECT_TRUE(protocol::framed(ByteVector(0x10000, 1)).empty());
}

}  // namespace
