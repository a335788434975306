/*
 * Opens and reads files after checking that they are regular ones, and writes files so that a
 * failed write does not damage the old content. Reading goes from readWholeFile through readInto
 * and openRegularFile to openRegularFd, which does the type check and reports the size. Writing
 * goes through writeFileReplacing, which has a callback fill a temporary file beside the
 * destination and then renames it into place. Error text relies on errno, so messages must be
 * built before another call changes it.
 */
#include "qor/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qor {

// The type is checked on the open descriptor rather than on the path, so the file cannot be
// swapped between check and use. On success the caller owns the descriptor. Both output pointers
// may be null.
int openRegularFd(const std::string& path, uint64_t* size, bool* notRegular) {
    if (notRegular) *notRegular = false;
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return -1;
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        if (notRegular) *notRegular = true;
        _close(fd);
        return -1;
    }
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A FIFO without a writer opens at once; a device or socket that refuses the open is
        // still something other than a file.
        struct stat st;
        // A missing path is not reported as a non-regular file.
        if (notRegular && errno != ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            *notRegular = true;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        ::close(fd);
        // Set after close, which could overwrite it. For a directory, EISDIR makes cannotOpen give
        // the system's own text.
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    // Non-blocking mode was needed only for the open, so it is removed before the descriptor is
    // handed out.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
#endif
    if (size) *size = uint64_t(st.st_size);
    return fd;
}

// On success the stream owns the descriptor and fclose closes both; if no stream can be made, the
// descriptor is closed here.
FILE* openRegularFile(const std::string& path, uint64_t* size, bool* notRegular) {
    const int fd = openRegularFd(path, size, notRegular);
    if (fd < 0) return nullptr;
#ifdef _WIN32
    FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
#else
    FILE* f = fdopen(fd, "rb");
    if (!f) ::close(fd);
#endif
    return f;
}

namespace {

template <class Buffer>
bool readInto(const std::string& path, Buffer& out, uint64_t maxBytes, bool* notRegular) {
    out.clear();
    uint64_t size = 0;
    FILE* f = openRegularFile(path, &size, notRegular);
    if (!f) return false;
    // The limit is checked before memory is reserved; the SIZE_MAX test matters where size_t has
    // 32 bits.
    bool ok = size <= maxBytes && size <= SIZE_MAX;
    // An empty file succeeds with an empty buffer. A file that shrinks after the open gives a
    // short read and fails, and out is then cleared rather than left partly filled.
    if (ok && size > 0) {
        out.resize(size_t(size));
        ok = std::fread(&out[0], 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // On Windows, plain rename refuses a destination that already exists.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

}  // namespace

bool readWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes,
                   bool* notRegular) {
    return readInto(path, out, maxBytes, notRegular);
}

bool readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes, bool* notRegular) {
    return readInto(path, out, maxBytes, notRegular);
}

// The callback must have written and closed the file it is given before it returns, because the
// rename follows at once. A directory as destination is not written directly: the rename onto it
// fails and the temporary file is removed.
Status writeFileReplacing(const std::string& dst,
                          const std::function<Status(const std::string& tmp)>& write,
                          const char* prefix) {
    if (dst.empty())
        return Status(StatusCode::InvalidFormat, std::string(prefix) + "empty destination path");
    // A device or FIFO named as the destination is written as it is: renaming a file over it
    // would replace the node itself, and it holds no file that could be left half-written.
    struct stat st;
    if (::stat(dst.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return write(dst);
    const std::string tmp = dst + ".tmp";
    Status s = write(tmp);
    if (!s.ok()) {
        std::remove(tmp.c_str());
        return s;
    }
    if (!replaceFile(tmp, dst)) {
        // Saved first, since remove can change errno.
        const int err = errno;
        std::remove(tmp.c_str());
        return Status(StatusCode::IOError, std::string(prefix) + "cannot rename " + quoted(tmp) +
                                               " to " + quoted(dst) + ": " + std::strerror(err));
    }
    return Status::success();
}

Status writeBytesReplacing(const std::string& dst, const void* bytes, size_t size,
                           const char* prefix) {
    return writeFileReplacing(
        dst,
        [&](const std::string& tmp) {
            FILE* f = std::fopen(tmp.c_str(), "wb");
            if (!f)
                return Status(StatusCode::IOError, std::string(prefix) + "cannot create " +
                                                       quoted(tmp) + ": " + std::strerror(errno));
            bool ok = size == 0 || std::fwrite(bytes, 1, size, f) == size;
            int err = ok ? 0 : errno;
            // Buffered data may reach the disk only at close, so a full disk can show up here. An
            // earlier write error keeps its own code.
            if (std::fclose(f) != 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok)
                return Status(StatusCode::IOError, std::string(prefix) + "cannot write " +
                                                       quoted(tmp) + ": " + std::strerror(err));
            return Status::success();
        },
        prefix);
}

// Call it right after the failed open, as it reads errno.
std::string cannotOpen(const char* what, const std::string& path, bool notRegular) {
    if (notRegular && errno != EISDIR)
        return std::string(what) + " " + path + " is not a regular file";
    return std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno);
}

}  // namespace qor
