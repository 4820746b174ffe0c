// A file opened for reading by position, whose every read is checked against
// the file's length: the header readers and the fork readers take their bytes
// from here, never past the end. [any thread]
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rt::files {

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

    // True when all n bytes at offset exist and were read.
    bool read(uint64_t offset, void *dst, size_t n) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;  // empty when it could not be kept: the descriptor is then not handed on
};

// One open per file where a file is opened several times in a row (the
// search reads its type, the header reader its header, the asynchronous
// handle its data): the descriptor a file_source had last is kept, and the
// next open of the same path takes it instead of opening again, provided the
// path still names the same file (device and inode). [any thread]
int take_kept_descriptor(const std::string &path);
// Keeps the descriptor (read-only) for the next open of the path; the one
// kept before is closed. Never fails: what cannot be kept is closed.
void keep_descriptor(const std::string &path, int fd);

// The host's code for the errno of a failed open or stat.
int16_t error_of_errno(int e);

// For a file that is there but could not be opened (its code -54 or -42),
// a console line that names the cause: the caller's own message says only
// that the open failed. Other codes say nothing. [any thread]
void tell_open_failure(const std::string &file, int16_t code);

}  // namespace rt::files
