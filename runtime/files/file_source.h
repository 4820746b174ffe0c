// A file opened for reading by position, whose every read is checked against
// the file's length: the header readers and the fork readers take their bytes
// from here, never past the end. [any thread]
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rt::files {

// The bytes at the start of a file that one read brings in: every header the
// readers know, written the usual way, lies in them, so that finding a file's
// type and reading its header cost one read between them.
inline constexpr size_t head_bytes = 4096;

class file_source {
public:
    file_source() = default;
    ~file_source();
    file_source(const file_source &) = delete;
    file_source &operator=(const file_source &) = delete;

    // 0, or the host's error: -43 missing (or a folder), -54 permission, -36 other.
    int16_t open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }

    // True when all n bytes at offset exist and were read. Reads within the
    // first head_bytes are served from one read of them.
    bool read(uint64_t offset, void *dst, size_t n) const;

private:
    bool read_file(uint64_t offset, void *dst, size_t n) const;

    int fd_ = -1;
    uint64_t size_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string path_;  // empty when it could not be kept: the descriptor is then not handed on
    mutable bool head_loaded_ = false;
    mutable size_t head_len_ = 0;  // bytes of head_ that hold the file's
    mutable uint8_t head_[head_bytes];
};

// One open per file where a file is opened several times in a row (the
// search reads its type, the header reader its header, the asynchronous
// handle its data): the descriptor a file_source had last is kept, and the
// next open of the same path takes it instead of opening again, provided the
// path still names the same file (device and inode). Within one turn (below)
// the path is not looked at again: the steps of one turn read the file as it
// was when the turn first opened it. What is known of the file comes out in
// *file; within a turn the keeper's first bytes too, up to head_bytes of
// them into head (file->head_len says how many; 0 when none came along).
// [any thread]
struct kept_file {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    size_t head_len = 0;
};
int take_kept_descriptor(const std::string &path, kept_file *file = nullptr, uint8_t *head = nullptr);
// Keeps the descriptor (read-only) for the next open of the path; the one
// kept before is closed. Never fails: what cannot be kept is closed. head
// (or null) holds the file's first file.head_len bytes.
void keep_descriptor(const std::string &path, int fd, const kept_file &file, const uint8_t *head);

// A turn: the handling of one message or queued call on the host's main
// thread. The runtime opens one around each; scopes nest, the outermost
// counts. Where none is open (another thread, or a host that opens none),
// a kept descriptor is always checked against its path.
class turn_scope {
public:
    turn_scope();
    ~turn_scope();
    turn_scope(const turn_scope &) = delete;
    turn_scope &operator=(const turn_scope &) = delete;

private:
    bool outermost_ = false;
};

// The host's code for the errno of a failed open or stat.
int16_t error_of_errno(int e);

// For a file that is there but could not be opened (its code -54 or -42),
// a console line that names the cause: the caller's own message says only
// that the open failed. Other codes say nothing. [any thread]
void tell_open_failure(const std::string &file, int16_t code);

}  // namespace rt::files
