#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"
#include "resource.h"

namespace {

// A DIB section of the given depth painted from letters: R pure red, anything else dark blue.
HBITMAP makeBitmap(const std::vector<std::string>& rows, int bpp) {
    const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } bi{};
    bi.header.biSize = sizeof(BITMAPINFOHEADER);
    bi.header.biWidth = w;
    bi.header.biHeight = h;
    bi.header.biPlanes = 1;
    bi.header.biBitCount = static_cast<WORD>(bpp);
    bi.header.biCompression = BI_RGB;
    bi.header.biClrUsed = bpp == 8 ? 2 : 0;
    bi.colours[0] = RGBQUAD{0x56, 0x34, 0x12, 0};
    bi.colours[1] = RGBQUAD{0, 0, 255, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
    if (!bmp) return nullptr;
    const int stride = ((w * bpp + 31) / 32) * 4;
    auto* base = static_cast<unsigned char*>(bits);
    for (int y = 0; y < h; ++y) {
        unsigned char* row = base + (h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            bool red = rows[y][x] == 'R';
            switch (bpp) {
                case 32:
                case 24: {
                    unsigned char* p = row + x * (bpp / 8);
                    p[0] = red ? 0 : 0x56, p[1] = red ? 0 : 0x34, p[2] = red ? 255 : 0x12;
                    break;
                }
                case 16: {  // a plain 16-bit DIB is 5-5-5
                    unsigned v = red ? 0x7C00 : (0x12 >> 3) << 10 | (0x34 >> 3) << 5 | 0x56 >> 3;
                    row[x * 2] = v & 0xFF, row[x * 2 + 1] = v >> 8;
                    break;
                }
                case 8:
                    row[x] = red ? 1 : 0;
                    break;
            }
        }
    }
    return bmp;
}

// The region cut from a real GDI bitmap holds exactly the pixels that are not pure red.
TEST(Region, FromBitmapsOfEveryDepth) {
    const std::vector<std::string> picture = {"RRRRR", "R..RR", "R.R..", "....."};
    for (int bpp : {8, 16, 24, 32}) {
        HBITMAP bmp = makeBitmap(picture, bpp);
        ASSERT_NE(bmp, nullptr) << bpp;
        std::int32_t w = 0, h = 0;
        HRGN rgn = regionFromBitmap(bmp, RGB(255, 0, 0), w, h);
        ASSERT_NE(rgn, nullptr) << bpp;
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(PtInRegion(rgn, x, y) != 0, picture[y][x] != 'R')
                    << bpp << " bits at " << x << "," << y;
        DeleteObject(rgn);
        DeleteObject(bmp);
    }
}

TEST(Picture, SkinResourceGivesTheWholeWindowRectangle) {
    CPicture picture;
    ASSERT_TRUE(picture.load(IDR_SKIN, "JPG"));
    EXPECT_EQ(picture.width(), 472);
    EXPECT_EQ(picture.height(), 245);
    EXPECT_GT(picture.size(), 0);
    HBITMAP bmp = picture.bitmapCopy();
    ASSERT_NE(bmp, nullptr);
    std::int32_t w = 0, h = 0;
    HRGN rgn = regionFromBitmap(bmp, RGB(255, 0, 0), w, h);
    ASSERT_NE(rgn, nullptr);
    EXPECT_EQ(w, 472);
    EXPECT_EQ(h, 245);
    HRGN whole = CreateRectRgn(0, 0, 472, 245);
    EXPECT_TRUE(EqualRgn(rgn, whole));
    DeleteObject(whole);
    DeleteObject(rgn);
    DeleteObject(bmp);

    picture.release();
    EXPECT_FALSE(picture.loaded());
    EXPECT_EQ(picture.width(), 0);
    EXPECT_EQ(picture.size(), 0);
    EXPECT_EQ(picture.bitmapCopy(), nullptr);
}

// Bytes that are no picture: the stream is made, decoding fails quietly, nothing is held.
TEST(Picture, UndecodableBytesLeaveNoPicture) {
    CPicture picture;
    const char junk[] = "this is not a JPEG at all, just text";
    picture.loadFromBuffer(junk, sizeof(junk));
    EXPECT_FALSE(picture.loaded());
    EXPECT_EQ(picture.bitmapCopy(), nullptr);
}

// The executable's resources as the window expects them.
struct Resource {
    const unsigned char* data;
    DWORD size;
};

Resource findResource(LPCSTR type, UINT id) {
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC r = FindResourceA(self, MAKEINTRESOURCEA(id), type);
    if (!r) return {nullptr, 0};
    return {static_cast<const unsigned char*>(LockResource(LoadResource(self, r))),
            SizeofResource(self, r)};
}

std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const unsigned char* p) {
    return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}

std::wstring wideAt(const unsigned char*& p) {
    std::wstring out;
    for (; u16(p); p += 2) out += static_cast<wchar_t>(u16(p));
    p += 2;
    return out;
}

TEST(Resources, DialogTemplate102) {
    Resource r = findResource(MAKEINTRESOURCEA(5), IDD_INSTALLER);  // RT_DIALOG
    ASSERT_NE(r.data, nullptr);
    const unsigned char* p = r.data;
    ASSERT_EQ(u16(p), 1);  // extended template
    ASSERT_EQ(u16(p + 2), 0xFFFF);
    EXPECT_EQ(u32(p + 8), static_cast<std::uint32_t>(WS_EX_APPWINDOW));
    EXPECT_EQ(u32(p + 12), static_cast<std::uint32_t>(WS_POPUP | WS_VISIBLE | DS_SETFONT));
    EXPECT_EQ(u16(p + 16), 1);  // one control
    EXPECT_EQ(u16(p + 22), 308);
    EXPECT_EQ(u16(p + 24), 148);
    p += 26;
    EXPECT_EQ(u16(p), 0);  // no menu
    p += 2;
    EXPECT_EQ(u16(p), 0);  // the standard dialog class
    p += 2;
    EXPECT_EQ(wideAt(p), L"");  // empty caption
    EXPECT_EQ(u16(p), 8);       // point size
    p += 6;                     // size, weight, italic, charset
    EXPECT_EQ(wideAt(p), L"MS Sans Serif");
    p = r.data + ((p - r.data + 3) & ~3);  // items are DWORD-aligned
    EXPECT_EQ(u32(p + 8),
              static_cast<std::uint32_t>(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW));
    EXPECT_EQ(u16(p + 12), 267);
    EXPECT_EQ(u16(p + 14), 7);
    EXPECT_EQ(u16(p + 16), 28);
    EXPECT_EQ(u16(p + 18), 14);
    EXPECT_EQ(u32(p + 20), static_cast<std::uint32_t>(IDC_MINIMIZE));
    p += 24;
    EXPECT_EQ(u16(p), 0xFFFF);      // predefined class ...
    EXPECT_EQ(u16(p + 2), 0x0080);  // ... Button
    p += 4;
    EXPECT_EQ(wideAt(p), L"Button1");
}

TEST(Resources, IconGroupsAndSkin) {
    const struct {
        UINT id;
        std::vector<int> sizes;
    } groups[] = {{IDI_WINDOW, {48, 32, 16}}, {IDI_TRAY, {16}}};
    for (const auto& g : groups) {
        Resource r = findResource(MAKEINTRESOURCEA(14), g.id);  // RT_GROUP_ICON
        ASSERT_NE(r.data, nullptr) << g.id;
        ASSERT_EQ(u16(r.data + 4), g.sizes.size()) << g.id;
        for (std::size_t i = 0; i < g.sizes.size(); ++i) {
            const unsigned char* e = r.data + 6 + 14 * i;
            EXPECT_EQ(e[0], g.sizes[i]) << g.id;
            EXPECT_EQ(e[1], g.sizes[i]) << g.id;
            EXPECT_EQ(u16(e + 6), 32) << g.id << " bits per pixel";
        }
    }
    // A baseline JPEG (start-of-frame 0, never progressive) of 472 x 245.
    Resource skin = findResource("JPG", IDR_SKIN);
    ASSERT_NE(skin.data, nullptr);
    ASSERT_GT(skin.size, 4u);
    EXPECT_EQ(skin.data[0], 0xFF);
    EXPECT_EQ(skin.data[1], 0xD8);
    bool baseline = false, progressive = false;
    for (DWORD i = 2; i + 9 < skin.size; ++i) {
        if (skin.data[i] != 0xFF) continue;
        if (skin.data[i + 1] == 0xC0) {
            baseline = true;
            EXPECT_EQ(skin.data[i + 5] << 8 | skin.data[i + 6], 245);
            EXPECT_EQ(skin.data[i + 7] << 8 | skin.data[i + 8], 472);
        }
        if (skin.data[i + 1] == 0xC2) progressive = true;
    }
    EXPECT_TRUE(baseline);
    EXPECT_FALSE(progressive);
}

// Message boxes the picture shows are caught on this thread, read and dismissed.
std::vector<std::string> boxes;
std::vector<HWND> seen;
HHOOK cbtHook = nullptr;

LRESULT CALLBACK catchBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        for (HWND h : seen)
            if (h == box) return CallNextHookEx(cbtHook, code, wParam, lParam);
        seen.push_back(box);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof(cls));
        if (std::string(cls) != "#32770") return CallNextHookEx(cbtHook, code, wParam, lParam);
        char caption[128] = {}, text[256] = {};
        GetWindowTextA(box, caption, sizeof(caption));
        GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
        boxes.push_back(std::string(caption) + "|" + text);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(cbtHook, code, wParam, lParam);
}

TEST(Picture, MissingResourceSaysSoAndHoldsNothing) {
    boxes.clear();
    cbtHook = SetWindowsHookExA(WH_CBT, &catchBox, nullptr, GetCurrentThreadId());
    CPicture picture;
    EXPECT_FALSE(picture.load(999, "JPG"));
    UnhookWindowsHookEx(cbtHook);
    EXPECT_FALSE(picture.loaded());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "CPicture Error|FindResource() Failed\t");
}

}  // namespace
