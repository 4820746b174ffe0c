#include "cuehost/plain_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cuehost {

namespace {

// Without O_NONBLOCK, opening a FIFO waits for its other end: with it a FIFO
// opens at once (or fails), and is then refused for what it is.
int open_regular(const std::string &path, int flags, std::string *why) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return -1;
    }
    // Reads and writes of a regular file never wait anyway; clearing the
    // flag keeps their meaning plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool write_regular_file(const std::string &path, const char *bytes, size_t size, std::string *why) {
    // Not O_TRUNC: the file is emptied only once it is known to be a
    // regular one.
    const int fd = open_regular(path, O_WRONLY | O_CREAT, why);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, 0) == 0;
    size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (!ok) *why = std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        *why = std::strerror(errno);
        ok = false;
    }
    return ok;
}

bool read_regular_file(const std::string &path, std::string &out, std::string *why) {
    const int fd = open_regular(path, O_RDONLY, why);
    if (fd < 0) return false;
    bool ok = true;
    try {
        struct stat st{};
        std::string text;
        if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        if (ok) out.swap(text);
    } catch (...) {
        *why = "out of memory";
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace cuehost
