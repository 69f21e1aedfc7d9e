#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/region_runs.h"

namespace {

using app::RunRect;

constexpr std::uint32_t kRed = 0x0000FF;  // COLORREF of pure red

struct Rgb {
    std::uint8_t r, g, b;
};

// Letters of a picture: R pure red, b pure blue (catches swapped channels), n almost red,
// . a dark skin colour.
Rgb colourOf(char c) {
    switch (c) {
        case 'R':
            return {255, 0, 0};
        case 'b':
            return {0, 0, 255};
        case 'n':
            return {255, 0, 4};
        default:
            return {0x12, 0x34, 0x56};
    }
}

// Synthetic DIB in the layout GetDIBits delivers: bottom-up, rows padded to 4 with junk that
// looks like red, so reading padding as pixels would show.
struct Dib {
    std::vector<std::uint8_t> bits;
    std::vector<std::uint32_t> palette;
    app::PixelImage image;
};

Dib makeDib(const std::vector<std::string>& rows, int bpp, std::uint32_t r16 = 0xF800,
            std::uint32_t g16 = 0x07E0, std::uint32_t b16 = 0x001F) {
    Dib d;
    const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
    const int stride = app::dibStride(w, bpp);
    d.bits.assign(static_cast<std::size_t>(stride) * h, 0xFF);
    d.palette = {0x00123456, 0x00FF0000, 0x000000FF, 0x00FF0004};
    d.palette.resize(256, 0x00FFFFFF);
    auto chan = [](std::uint8_t v, std::uint32_t mask) {
        int shift = 0, bits = 0;
        while (!((mask >> shift) & 1)) ++shift;
        while ((mask >> (shift + bits)) & 1) ++bits;
        return (std::uint32_t(v) >> (8 - bits)) << shift;
    };
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = d.bits.data() + static_cast<std::size_t>(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            char c = rows[y][x];
            Rgb p = colourOf(c);
            switch (bpp) {
                case 32:
                    row[x * 4] = p.b, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.r,
                            row[x * 4 + 3] = 0;
                    break;
                case 24:
                    row[x * 3] = p.b, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.r;
                    break;
                case 16: {
                    std::uint32_t v = chan(p.r, r16) | chan(p.g, g16) | chan(p.b, b16);
                    row[x * 2] = v & 0xFF, row[x * 2 + 1] = (v >> 8) & 0xFF;
                    break;
                }
                case 8:
                    row[x] = c == 'R' ? 1 : c == 'b' ? 2 : c == 'n' ? 3 : 0;
                    break;
            }
        }
    }
    d.image.bits = d.bits.data();
    d.image.width = w;
    d.image.height = h;
    d.image.bitsPerPixel = bpp;
    d.image.palette = d.palette.data();
    d.image.redMask = r16, d.image.greenMask = g16, d.image.blueMask = b16;
    return d;
}

std::vector<RunRect> runsOf(const Dib& d) {
    return app::regionRuns(d.image, app::transparentPixel(kRed, d.image));
}

// Red outside, a red hole, an all-red row, a run reaching the row end, a row without red;
// widths 5 and 3 make padded rows at 8, 16 and 24 bits.
TEST(RegionRuns, WalksEveryDepthAlike) {
    const std::vector<std::string> picture = {
        "RRRRR",  // all red: no rectangle
        "R.bRR",  // red outside on both sides; blue is not red
        "R.R.n",  // a red hole; the run reaching the last pixel ends at width
        ".....",  // no red: the full row
    };
    const std::vector<RunRect> expected = {{1, 1, 3, 2}, {1, 2, 2, 3}, {3, 2, 5, 3}, {0, 3, 5, 4}};
    const std::vector<std::string> narrow = {"R.R", "...", "RRR", ".RR"};
    const std::vector<RunRect> narrowExpected = {{1, 0, 2, 1}, {0, 1, 3, 2}, {0, 3, 1, 4}};
    for (int bpp : {8, 16, 24, 32}) {
        if (bpp == 16) {
            // 5-6-5 loses the low bits, so "almost red" is red there.
            EXPECT_EQ(runsOf(makeDib({"R.R.n", "....."}, 16)),
                      (std::vector<RunRect>{{1, 0, 2, 1}, {3, 0, 4, 1}, {0, 1, 5, 2}}));
        } else {
            EXPECT_EQ(runsOf(makeDib(picture, bpp)), expected) << bpp << " bits";
        }
        EXPECT_EQ(runsOf(makeDib(narrow, bpp)), narrowExpected) << bpp << " bits";
    }
}

TEST(RegionRuns, TransparentColourInEachPixelForm) {
    app::PixelImage img;
    const struct {
        int bpp;
        std::uint32_t r, g, b;
        std::uint32_t colorref, pixel;
    } cases[] = {
        {32, 0, 0, 0, 0x0000FF, 0x00FF0000},
        {24, 0, 0, 0, 0x0000FF, 0x00FF0000},
        {8, 0, 0, 0, 0x0000FF, 0x00FF0000},
        {16, 0xF800, 0x07E0, 0x001F, 0x0000FF, 0xF800},
        {16, 0xF800, 0x07E0, 0x001F, 0xFF0000, 0x001F},
        {16, 0xF800, 0x07E0, 0x001F, 0x00FF00, 0x07E0},
        {16, 0x7C00, 0x03E0, 0x001F, 0x0000FF, 0x7C00},  // a 5-5-5 bitmap
        {32, 0, 0, 0, 0x563412, 0x00123456},
    };
    for (const auto& c : cases) {
        img.bitsPerPixel = c.bpp;
        img.redMask = c.r, img.greenMask = c.g, img.blueMask = c.b;
        EXPECT_EQ(app::transparentPixel(c.colorref, img), c.pixel) << c.bpp << " " << c.colorref;
    }
}

TEST(RegionRuns, FiveFiveFiveBitmapLosesItsRed) {
    Dib d = makeDib({"R.R", "RRR"}, 16, 0x7C00, 0x03E0, 0x001F);
    EXPECT_EQ(runsOf(d), (std::vector<RunRect>{{1, 0, 2, 1}}));
}

TEST(RegionRuns, TopDownRowsAreReadInOrder) {
    Dib d = makeDib({"R..", "..R"}, 24);
    d.image.bottomUp = false;  // the same bytes read the other way up
    EXPECT_EQ(runsOf(d), (std::vector<RunRect>{{0, 0, 2, 1}, {1, 1, 3, 2}}));
}

// The installer's own skin has no red: the window is the whole picture, one rectangle a row.
TEST(RegionRuns, SkinWithoutRedIsTheWholeRectangle) {
    Dib d = makeDib(std::vector<std::string>(245, std::string(472, '.')), 32);
    auto runs = runsOf(d);
    ASSERT_EQ(runs.size(), 245u);
    for (int y = 0; y < 245; ++y) EXPECT_EQ(runs[y], (RunRect{0, y, 472, y + 1}));
}

TEST(RegionRuns, UnknownDepthKeepsWholeRowsAndEmptyImageNone) {
    std::vector<std::uint8_t> bits(8, 0);
    app::PixelImage img;
    img.bits = bits.data();
    img.width = 3, img.height = 2, img.bitsPerPixel = 4;
    EXPECT_EQ(app::regionRuns(img, 0), (std::vector<RunRect>{{0, 0, 3, 1}, {0, 1, 3, 2}}));
    img.width = 0;
    EXPECT_TRUE(app::regionRuns(img, 0).empty());
}

TEST(RegionRuns, RegionDataLayout) {
    auto data = app::regionData({{1, 2, 3, 4}, {-1, 0, 0x01020304, 5}});
    ASSERT_EQ(data.size(), 32u + 2 * 16u);
    const std::vector<std::uint8_t> header = {32, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                              0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 32), header);
    const std::vector<std::uint8_t> rects = {1, 0, 0, 0, 2, 0,    0,    0,    3,    0, 0,
                                             0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                                             0, 0, 4, 3, 2, 1,    5,    0,    0,    0};
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 32, data.end()), rects);
}

}  // namespace
