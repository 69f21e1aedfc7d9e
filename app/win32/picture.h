#pragma once
// The skin picture: a JPEG among the program's resources, decoded by the system's OLE picture
// loader, and the window region cut from its bitmap.

#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <cstdint>

class CPicture {
  public:
    CPicture();
    virtual ~CPicture();
    CPicture(const CPicture&) = delete;
    CPicture& operator=(const CPicture&) = delete;

    // true when a picture was created from resource id of the given type.
    bool load(UINT resourceId, const char* resourceType);
    bool loadFromBuffer(const void* data, std::int32_t size);
    void release();
    // A new bitmap, owned by the caller; null without a picture.
    HBITMAP bitmapCopy() const;

    bool loaded() const { return picture != nullptr; }
    std::int32_t width() const { return widthPx; }
    std::int32_t height() const { return heightPx; }
    std::int32_t size() const { return dataSize; }

  private:
    IPicture* picture;
    std::int32_t heightPx;
    std::int32_t dataSize;
    std::int32_t widthPx;
};

// A region holding every pixel of bitmap except those of transparentColour; width and height
// receive the bitmap's size. The caller owns the region (null when the bitmap is unreadable).
HRGN regionFromBitmap(HBITMAP bitmap, COLORREF transparentColour, std::int32_t& width,
                      std::int32_t& height);
