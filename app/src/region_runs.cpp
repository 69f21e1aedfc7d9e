#include "app/region_runs.h"

#include <cstring>

namespace app {

namespace {

// The top bits of an 8-bit channel placed into a bit field.
std::uint32_t intoMask(std::uint32_t channel, std::uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1u) ++bits;
    if (bits >= 8) return (channel << (bits - 8) << shift) & mask;
    return ((channel >> (8 - bits)) << shift) & mask;
}

std::uint32_t pixelAt(const std::uint8_t* row, std::int32_t x, const PixelImage& image) {
    switch (image.bitsPerPixel) {
        case 32: {
            const std::uint8_t* p = row + x * 4;
            return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                   std::uint32_t(p[3]) << 24;
        }
        case 24: {
            const std::uint8_t* p = row + x * 3;
            return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
        }
        case 16: {
            const std::uint8_t* p = row + x * 2;
            return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
        }
        case 8:
            return image.palette ? image.palette[row[x]] & 0x00FFFFFFu : 0xFFFFFFFFu;
    }
    return 0;
}

void putLe32(std::uint8_t* out, std::int32_t v) {
    std::uint32_t u = static_cast<std::uint32_t>(v);
    out[0] = u & 0xFF;
    out[1] = (u >> 8) & 0xFF;
    out[2] = (u >> 16) & 0xFF;
    out[3] = (u >> 24) & 0xFF;
}

}  // namespace

std::int32_t dibStride(std::int32_t width, int bitsPerPixel) {
    return ((width * bitsPerPixel + 31) / 32) * 4;
}

std::uint32_t transparentPixel(std::uint32_t colorref, const PixelImage& image) {
    std::uint32_t r = colorref & 0xFF, g = (colorref >> 8) & 0xFF, b = (colorref >> 16) & 0xFF;
    if (image.bitsPerPixel == 16)
        return intoMask(r, image.redMask) | intoMask(g, image.greenMask) |
               intoMask(b, image.blueMask);
    return r << 16 | g << 8 | b;  // 0x00RRGGBB: 32, 24, and 8 bits through the palette
}

std::vector<RunRect> regionRuns(const PixelImage& image, std::uint32_t transparent) {
    std::vector<RunRect> runs;
    if (!image.bits || image.width <= 0 || image.height <= 0) return runs;
    runs.reserve(static_cast<std::size_t>(image.height));
    const int bpp = image.bitsPerPixel;
    const bool known = bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    const std::int32_t stride = dibStride(image.width, bpp);
    for (std::int32_t y = 0; y < image.height; ++y) {
        if (!known) {
            runs.push_back(RunRect{0, y, image.width, y + 1});
            continue;
        }
        const std::int32_t memRow = image.bottomUp ? image.height - 1 - y : y;
        const std::uint8_t* row = image.bits + static_cast<std::size_t>(memRow) * stride;
        std::int32_t start = -1;
        for (std::int32_t x = 0; x < image.width; ++x) {
            const bool inside = pixelAt(row, x, image) != transparent;
            if (inside && start < 0) start = x;
            if (!inside && start >= 0) {
                runs.push_back(RunRect{start, y, x, y + 1});
                start = -1;
            }
        }
        if (start >= 0) runs.push_back(RunRect{start, y, image.width, y + 1});
    }
    return runs;
}

std::vector<std::uint8_t> regionData(const std::vector<RunRect>& runs) {
    std::vector<std::uint8_t> out(32 + 16 * runs.size(), 0);
    putLe32(&out[0], 32);
    putLe32(&out[4], 1);  // RDH_RECTANGLES
    putLe32(&out[8], static_cast<std::int32_t>(runs.size()));
    std::uint8_t* p = out.data() + 32;
    for (const RunRect& r : runs) {
        putLe32(p, r.left);
        putLe32(p + 4, r.top);
        putLe32(p + 8, r.right);
        putLe32(p + 12, r.bottom);
        p += 16;
    }
    return out;
}

}  // namespace app
