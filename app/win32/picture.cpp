#include "picture.h"

#include <cstring>
#include <vector>

#include "app/region_runs.h"
#include "ui/framework.h"

namespace {

void pictureError(const char* text) {
    MessageBoxExA(ui::mainWindowHandle(), text, "CPicture Error", MB_ICONERROR, LANG_ENGLISH);
}

std::int32_t himetricToPixels(OLE_XSIZE_HIMETRIC v) {
    return MulDiv(v, 96, 2540);
}

HINSTANCE resources() {
    ui::WinApp* app = ui::WinApp::current();
    return app && app->resourceHandle() ? app->resourceHandle() : GetModuleHandleA(nullptr);
}

}  // namespace

CPicture::CPicture() : picture(nullptr), heightPx(0), dataSize(0), widthPx(0) {}

CPicture::~CPicture() {
    release();
}

void CPicture::release() {
    if (!picture) return;
    picture->Release();
    picture = nullptr;
    heightPx = dataSize = widthPx = 0;
}

bool CPicture::load(UINT resourceId, const char* resourceType) {
    if (picture) release();
    HINSTANCE module = resources();
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(resourceId), resourceType);
    if (!found) {
        pictureError("FindResource() Failed\t");
        return false;
    }
    HGLOBAL loadedRes = LoadResource(module, found);
    if (!loadedRes) {
        pictureError("LoadResource() Failed\t");
        return false;
    }
    const void* data = LockResource(loadedRes);
    if (!data) {
        pictureError("LockResource() Failed\t");
        return false;
    }
    std::int32_t size = static_cast<std::int32_t>(SizeofResource(module, found));
    bool ok = loadFromBuffer(data, size);
    dataSize = size;
    if (!picture) {
        heightPx = widthPx = 0;
        return false;
    }
    OLE_XSIZE_HIMETRIC w = 0;
    OLE_YSIZE_HIMETRIC h = 0;
    picture->get_Height(&h);
    picture->get_Width(&w);
    heightPx = himetricToPixels(h);
    widthPx = himetricToPixels(w);
    return ok;
}

bool CPicture::loadFromBuffer(const void* data, std::int32_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(size));
    if (!block) {
        pictureError("Can not allocate enough memory\t");
        return false;
    }
    void* p = GlobalLock(block);
    if (p) {
        std::memcpy(p, data, static_cast<std::size_t>(size));
        GlobalUnlock(block);
    }
    IStream* stream = nullptr;
    if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
        GlobalFree(block);  // the stream did not take it over
        return false;
    }
    HRESULT hr =
        OleLoadPicture(stream, size, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture));
    if (hr == E_NOINTERFACE) {
        pictureError("IPicture interface is not supported\t");
        stream->Release();
        return false;
    }
    if (FAILED(hr)) picture = nullptr;
    stream->Release();
    return true;
}

HBITMAP CPicture::bitmapCopy() const {
    if (!picture) return nullptr;
    OLE_HANDLE handle = 0;
    if (FAILED(picture->get_Handle(&handle)) || !handle) return nullptr;
    return static_cast<HBITMAP>(CopyImage(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)),
                                          IMAGE_BITMAP, 0, 0, LR_COPYRETURNORG));
}

HRGN regionFromBitmap(HBITMAP bitmap, COLORREF transparentColour, std::int32_t& width,
                      std::int32_t& height) {
    BITMAP info{};
    if (!bitmap || !GetObjectA(bitmap, sizeof(info), &info)) return nullptr;
    width = info.bmWidth;
    height = info.bmHeight;

    // Header with room for three colour masks, or for a 256-entry palette at 8 bits.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } bi{};
    bi.header.biSize = sizeof(BITMAPINFOHEADER);
    HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    if (!dc) return nullptr;
    GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), nullptr, reinterpret_cast<BITMAPINFO*>(&bi),
              DIB_RGB_COLORS);
    // 1 and 4 bits per pixel are asked for as 32 bits, so their red pixels are found too.
    int bpp = bi.header.biBitCount;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        bi.header.biBitCount = 32;
        bi.header.biCompression = BI_RGB;
        bi.header.biSizeImage = 0;
        bpp = 32;
    }
    if (bi.header.biSizeImage == 0)
        bi.header.biSizeImage = static_cast<DWORD>(app::dibStride(width, bpp)) * height;
    std::vector<std::uint8_t> bits(bi.header.biSizeImage);
    int rows = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(),
                         reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    DeleteDC(dc);
    if (rows == 0) return nullptr;

    app::PixelImage image;
    image.bits = bits.data();
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bpp;
    image.bottomUp = bi.header.biHeight > 0;
    std::uint32_t palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = std::uint32_t(bi.colours[i].rgbRed) << 16 |
                     std::uint32_t(bi.colours[i].rgbGreen) << 8 | bi.colours[i].rgbBlue;
    image.palette = palette;
    if (bpp == 16) {
        if (bi.header.biCompression == BI_BITFIELDS) {
            const auto* masks = reinterpret_cast<const DWORD*>(bi.colours);
            image.redMask = masks[0];
            image.greenMask = masks[1];
            image.blueMask = masks[2];
        } else {  // plain 16-bit DIBs are 5-5-5
            image.redMask = 0x7C00;
            image.greenMask = 0x03E0;
            image.blueMask = 0x001F;
        }
    }
    auto runs = app::regionRuns(image, app::transparentPixel(transparentColour, image));
    auto data = app::regionData(runs);
    return ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()),
                           reinterpret_cast<const RGNDATA*>(data.data()));
}
