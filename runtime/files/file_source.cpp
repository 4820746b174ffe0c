#include "runtime/files/file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "host/files.h"
#include "host/host.h"

namespace rt::files {

// [any thread]
int16_t error_of_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return HOST_FNF_ERR;
    case EACCES:
    case EPERM:
        return HOST_PERM_ERR;
    case ENOMEM:
        return HOST_MEM_ERR;
    case EMFILE:
    case ENFILE:
        return HOST_TMFO_ERR;
    default:
        return HOST_IO_ERR;
    }
}

// [any thread]
void tell_open_failure(const std::string &file, int16_t code) {
    if (code == HOST_PERM_ERR) error("cannot open %s: permission denied", file.c_str());
    else if (code == HOST_TMFO_ERR) error("cannot open %s: too many files open", file.c_str());
}

namespace {

// The kept path lives in a buffer of its own, so that keeping needs no memory.
struct kept_descriptor {
    std::mutex lock;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[4096] = {};
};

kept_descriptor &kept() {
    static kept_descriptor k;
    return k;
}

}  // namespace

// [any thread]
int take_kept_descriptor(const std::string &path) {
    kept_descriptor &k = kept();
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.fd < 0 || path != k.path) return -1;
        fd = k.fd;
        dev = k.dev;
        ino = k.ino;
        k.fd = -1;
    }
    // A file renamed over, or removed, since: the path now names another
    // file (or none), and the kept descriptor is not it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// [any thread]
void keep_descriptor(const std::string &path, int fd) {
    if (fd < 0) return;
    struct stat st {};
    if (path.empty() || path.size() >= sizeof kept().path || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    kept_descriptor &k = kept();
    int old = -1;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        old = k.fd;
        k.fd = fd;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        std::memcpy(k.path, path.c_str(), path.size() + 1);
    }
    if (old >= 0) ::close(old);
}

// [any thread]
file_source::~file_source() {
    if (fd_ < 0) return;
    if (path_.empty()) ::close(fd_);
    else keep_descriptor(path_, fd_);
}

// [any thread]
int16_t file_source::open(const std::string &path) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
    int fd = take_kept_descriptor(path);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_of_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return error_of_errno(e);
    }
    // A folder or a device is not a file we read sound from.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return HOST_FNF_ERR;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    try {
        path_ = path;
    } catch (...) {
        path_.clear();  // not kept then, only closed
    }
    return HOST_NO_ERR;
}

// [any thread]
bool file_source::read(uint64_t offset, void *dst, size_t n) const {
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    auto *p = static_cast<char *>(dst);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace rt::files
