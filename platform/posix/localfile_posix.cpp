// Local files on POSIX with the Windows error codes the reports carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/localfile.h"
#include "win32_errors.h"

namespace platform {

class LocalFile {
  public:
    explicit LocalFile(int fd) : fd(fd) {}
    int fd;
};

namespace {

thread_local std::uint32_t lastFileError = 0;

bool fail(int err) {
    lastFileError = posix::win32ErrorFromErrno(err);
    return false;
}

bool parentExists(const char* path) {
    std::string parent(path);
    std::size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos) return true;
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class PosixFiles final : public LocalFileService {
  public:
    LocalFileHandle openExistingForWrite(const char* path) override {
        int fd;
        do {
            // A planted link must not steer the download onto another file.
            fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int err = errno;
            fail(err);
            // Windows tells a missing folder from a missing file.
            if (err == ENOENT && !parentExists(path)) lastFileError = 3;
            return nullptr;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail(EACCES);
            return nullptr;
        }
        // A second name for the file is a link as well: it may be someone else's file.
        if (st.st_nlink > 1) {
            ::close(fd);
            fail(ELOOP);
            return nullptr;
        }
        // O_NONBLOCK only kept a FIFO from blocking the open; a plain file ignores it.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return new LocalFile(fd);
    }

    std::uint64_t size(LocalFileHandle file) override {
        struct stat st;
        if (!file || ::fstat(file->fd, &st) != 0) {
            fail(file ? errno : EBADF);
            return ~std::uint64_t{0};
        }
        return static_cast<std::uint64_t>(st.st_size);
    }

    bool seek(LocalFileHandle file, std::uint32_t offset) override {
        if (!file) return fail(EBADF);
        if (::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno);
        return true;
    }

    bool write(LocalFileHandle file, const void* data, std::uint32_t length,
               std::uint32_t* written) override {
        *written = 0;
        if (!file) return fail(EBADF);
        if (length == 0) return true;
        ssize_t n;
        do {
            n = ::write(file->fd, data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(errno);
        // A write that stores nothing of a non-empty block has run out of room.
        if (n == 0) return fail(ENOSPC);
        *written = static_cast<std::uint32_t>(n);
        return true;
    }

    bool truncate(LocalFileHandle file) override {
        if (!file) return fail(EBADF);
        if (::ftruncate(file->fd, 0) != 0) return fail(errno);
        if (::lseek(file->fd, 0, SEEK_SET) < 0) return fail(errno);
        return true;
    }

    bool close(LocalFileHandle file) override {
        if (!file) return fail(EBADF);
        int rc = ::close(file->fd);
        int err = errno;
        delete file;
        return rc == 0 || fail(err);
    }

    bool remove(const char* path) override {
        if (::unlink(path) != 0) return fail(errno);
        return true;
    }

    std::uint32_t lastError() override { return lastFileError; }
};

}  // namespace

LocalFileService& systemFiles() {
    static PosixFiles files;
    return files;
}

}  // namespace platform
