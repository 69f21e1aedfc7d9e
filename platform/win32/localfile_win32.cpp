// Local files through the Win32 file API, called as the downloader's steps describe.
#include <windows.h>

#include "platform/localfile.h"

namespace platform {

namespace {

HANDLE native(LocalFileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

class Win32Files final : public LocalFileService {
  public:
    LocalFileHandle openExistingForWrite(const char* path) override {
        // The reparse point itself is opened, not what it points to, so a planted link is seen
        // and refused instead of steering the download onto another file.
        HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) {
            DWORD code = GetLastError();
            CloseHandle(h);
            SetLastError(code);
            return nullptr;
        }
        // A second name for the file (a hard link) may be someone else's file as well.
        DWORD refused = 0;
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1)
            refused = kErrorCantResolveFilename;
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            refused = kErrorAccessDenied;
        if (refused) {
            CloseHandle(h);
            SetLastError(refused);
            return nullptr;
        }
        return reinterpret_cast<LocalFileHandle>(h);
    }

    std::uint64_t size(LocalFileHandle file) override {
        LARGE_INTEGER n;
        if (!GetFileSizeEx(native(file), &n)) return ~std::uint64_t{0};
        return static_cast<std::uint64_t>(n.QuadPart);
    }

    bool seek(LocalFileHandle file, std::uint32_t offset) override {
        LONG high = 0;  // with a high part, the low part counts as unsigned
        DWORD low = SetFilePointer(native(file), static_cast<LONG>(offset), &high, FILE_BEGIN);
        return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    }

    bool write(LocalFileHandle file, const void* data, std::uint32_t length,
               std::uint32_t* written) override {
        DWORD n = 0;
        BOOL ok = WriteFile(native(file), data, length, &n, nullptr);
        *written = n;
        if (ok && n == 0 && length != 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return ok != FALSE;
    }

    bool truncate(LocalFileHandle file) override {
        if (SetFilePointer(native(file), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
            GetLastError() != NO_ERROR)
            return false;
        return SetEndOfFile(native(file)) != FALSE;
    }

    bool close(LocalFileHandle file) override { return CloseHandle(native(file)) != FALSE; }

    bool remove(const char* path) override { return DeleteFileA(path) != FALSE; }

    std::uint32_t lastError() override { return GetLastError(); }
};

}  // namespace

LocalFileService& systemFiles() {
    static Win32Files files;
    return files;
}

}  // namespace platform
