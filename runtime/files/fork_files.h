// Where a file's resource fork and Finder information live on a volume
// without forks: the named fork NAME/..namedfork/rsrc, then `._NAME` beside
// the file (AppleDouble, or a bare resource fork: told apart by the magic),
// then `.AppleDouble/NAME`. The first of these that exists is the one used.
// [main thread]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/files/resource_fork.h"

namespace rt::files {

struct fork_file {
    bool has_fork = false;
    std::vector<uint8_t> fork;   // the resource fork's bytes
    uint32_t finder_type = 0;    // from AppleDouble entry 9; 0 when unknown
};

// The largest fork or AppleDouble file read; a resource fork addresses its
// data with 24-bit offsets, so anything much larger is not one.
constexpr uint64_t max_fork_file = 64u << 20;

// 0 and what was found; -193 when the file has no fork anywhere (an
// AppleDouble file without entry 2 still gives its Finder type); -199 when the
// file found is damaged or too large; another error when it cannot be read.
int16_t find_fork(const std::string &file, fork_file &out);

}  // namespace rt::files
