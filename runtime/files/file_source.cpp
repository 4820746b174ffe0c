#include "runtime/files/file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// The kept path and head live in a buffer of their own, so that keeping
// needs no memory.
struct kept_descriptor {
    std::mutex lock;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    uint64_t turn = 0;  // the turn it was kept in; 0: none
    size_t head_len = 0;
    uint8_t head[head_bytes] = {};
    char path[4096] = {};
};

kept_descriptor &kept() {
    static kept_descriptor k;
    return k;
}

// Turns are numbered across threads, so that a number names one turn of one
// thread; 0 is no turn.
std::atomic<uint64_t> next_turn{1};
thread_local uint64_t this_turn = 0;

}  // namespace

turn_scope::turn_scope() {
    if (this_turn != 0) return;
    this_turn = next_turn.fetch_add(1, std::memory_order_relaxed);
    outermost_ = true;
}

turn_scope::~turn_scope() {
    if (outermost_) this_turn = 0;
}

// [any thread]
int take_kept_descriptor(const std::string &path, kept_file *file, uint8_t *head) {
    kept_descriptor &k = kept();
    kept_file facts;
    int fd = -1;
    bool same_turn = false;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.fd < 0 || path != k.path) return -1;
        fd = k.fd;
        facts.dev = k.dev;
        facts.ino = k.ino;
        facts.size = k.size;
        same_turn = k.turn != 0 && k.turn == this_turn;
        if (same_turn && head != nullptr) {
            std::memcpy(head, k.head, k.head_len);
            facts.head_len = k.head_len;
        }
        k.fd = -1;
    }
    if (!same_turn) {
        // A file renamed over, or removed, since: the path now names another
        // file (or none), and the kept descriptor is not it. Its size is the
        // one it has now.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_dev != facts.dev || st.st_ino != facts.ino) {
            ::close(fd);
            return -1;
        }
        facts.size = static_cast<uint64_t>(st.st_size);
    }
    if (file) *file = facts;
    return fd;
}

// [any thread]
void keep_descriptor(const std::string &path, int fd, const kept_file &file, const uint8_t *head) {
    if (fd < 0) return;
    if (path.empty() || path.size() >= sizeof kept().path) {
        ::close(fd);
        return;
    }
    const size_t head_len = head != nullptr && file.head_len <= head_bytes ? file.head_len : 0;
    kept_descriptor &k = kept();
    int old = -1;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        old = k.fd;
        k.fd = fd;
        k.dev = file.dev;
        k.ino = file.ino;
        k.size = file.size;
        k.turn = this_turn;
        k.head_len = head_len;
        if (head_len > 0) std::memcpy(k.head, head, head_len);
        std::memcpy(k.path, path.c_str(), path.size() + 1);
    }
    if (old >= 0) ::close(old);
}

// [any thread]
file_source::~file_source() {
    if (fd_ < 0) return;
    if (path_.empty()) ::close(fd_);
    else keep_descriptor(path_, fd_, kept_file{dev_, ino_, size_, head_loaded_ ? head_len_ : 0}, head_);
}

// [any thread]
int16_t file_source::open(const std::string &path) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
    head_loaded_ = false;
    head_len_ = 0;
    kept_file facts;
    int fd = take_kept_descriptor(path, &facts, head_);
    uint64_t size = facts.size;
    if (fd >= 0) {
        // Kept by a file_source, which asked what it is; it is the file the
        // path names.
        dev_ = facts.dev;
        ino_ = facts.ino;
        if (facts.head_len > 0) {
            head_loaded_ = true;
            head_len_ = facts.head_len;
        }
    } else {
        // Without blocking: a FIFO would wait for a writer here. A regular
        // file's reads do not heed the flag.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        size = static_cast<uint64_t>(st.st_size);
    }
    fd_ = fd;
    size_ = size;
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
    if (offset + n <= head_bytes) {
        if (!head_loaded_) {
            const size_t want = size_ < head_bytes ? size_t(size_) : head_bytes;
            size_t got = 0;
            while (got < want) {
                const ssize_t r = ::pread(fd_, head_ + got, want - got, static_cast<off_t>(got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            head_loaded_ = true;
            head_len_ = got;
        }
        if (offset + n <= head_len_) {
            if (n > 0) std::memcpy(dst, head_ + offset, n);
            return true;
        }
    }
    return read_file(offset, dst, n);
}

// [any thread]
bool file_source::read_file(uint64_t offset, void *dst, size_t n) const {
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
