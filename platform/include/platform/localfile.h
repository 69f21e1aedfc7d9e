#pragma once
// A local file that the downloader fills: opened existing for writing with read and write
// sharing (never through a link), its size, a seek, writes, truncation and deletion. Failures
// report the Windows error code (ERROR_DISK_FULL is 112 on every backend) through lastError() of
// the calling thread.

#include <cstdint>

namespace platform {

class LocalFile;
using LocalFileHandle = LocalFile*;  // null: no file

inline constexpr std::uint32_t kErrorFileNotFoundCode = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorDiskFull = 112;
// A link (or another reparse point) where a plain file was expected.
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;

class LocalFileService {
  public:
    virtual ~LocalFileService() = default;

    // Opens an existing plain file for writing, others may still read and write it. Never
    // creates; a link, symbolic or hard, is refused (kErrorCantResolveFilename), not followed,
    // and so is a directory (kErrorAccessDenied).
    virtual LocalFileHandle openExistingForWrite(const char* path) = 0;
    // The whole size, 64-bit: a file past 4 GiB is never taken for its low 32 bits.
    virtual std::uint64_t size(LocalFileHandle file) = 0;
    // Moves the write position to offset bytes from the start.
    virtual bool seek(LocalFileHandle file, std::uint32_t offset) = 0;
    // One write call; *written tells how much of data reached the file, also on failure.
    virtual bool write(LocalFileHandle file, const void* data, std::uint32_t length,
                       std::uint32_t* written) = 0;
    // Cuts the file to zero bytes and moves the write position to the start.
    virtual bool truncate(LocalFileHandle file) = 0;
    virtual bool close(LocalFileHandle file) = 0;
    virtual bool remove(const char* path) = 0;

    // Windows error code of this thread's last failed call of this service.
    virtual std::uint32_t lastError() = 0;
};

// The system's files: the Win32 file API on Windows, POSIX files elsewhere.
LocalFileService& systemFiles();

}  // namespace platform
