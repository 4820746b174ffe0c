#include "runtime/files/file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// [any thread]
file_source::~file_source() {
    if (fd_ >= 0) ::close(fd_);
}

// [any thread]
int16_t file_source::open(const std::string &path) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
