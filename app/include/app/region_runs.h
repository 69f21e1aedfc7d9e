#pragma once
// The window-region pixel walk, free of any system call: which pixels of the skin bitmap
// belong to the window. The Windows backend reads the bitmap with GetDIBits and hands the
// rectangles to ExtCreateRegion.

#include <cstdint>
#include <vector>

namespace app {

// A device-independent bitmap as GetDIBits delivers it.
struct PixelImage {
    const std::uint8_t* bits = nullptr;  // rows padded to a multiple of 4 bytes
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bitsPerPixel = 0;                    // 8, 16, 24 or 32
    bool bottomUp = true;                    // first row in memory is the bottom row of the picture
    const std::uint32_t* palette = nullptr;  // 8 bits: 256 entries read as 0x00RRGGBB
    // 16 bits: where red, green and blue sit in a pixel (5-6-5 unless the bitmap says otherwise).
    std::uint32_t redMask = 0xF800, greenMask = 0x07E0, blueMask = 0x001F;
};

struct RunRect {
    std::int32_t left, top, right, bottom;
    bool operator==(const RunRect&) const = default;
};

// Bytes of one row of the bitmap, padded to 4.
std::int32_t dibStride(std::int32_t width, int bitsPerPixel);

// transparent (a COLORREF, red in the low byte) in the pixel form of the image's depth.
std::uint32_t transparentPixel(std::uint32_t colorref, const PixelImage& image);

// One rectangle (x0, y, x1, y + 1) per maximal run of pixels that differ from transparent,
// rows from the top of the picture, runs left to right; never across a row end.
// Depths other than 8, 16, 24 and 32 bits give the whole picture, one rectangle per row.
std::vector<RunRect> regionRuns(const PixelImage& image, std::uint32_t transparent);

// RGNDATA for ExtCreateRegion: a 32-byte header (dwSize 32, iType 1, nCount, nRgnSize 0, empty
// bounds) and the rectangles, little-endian int32s; 32 + 16 * count bytes.
std::vector<std::uint8_t> regionData(const std::vector<RunRect>& runs);

}  // namespace app
