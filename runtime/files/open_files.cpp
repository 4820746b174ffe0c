#include "runtime/files/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <string>

#include "host/files.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/runtime.h"

namespace rt::files {

namespace {

// Written by the main thread and the file service (the last reference of an
// asynchronous handle), read anywhere: relaxed would do for a count, but
// acq_rel/acquire lets a test that sees the count drop also see the close.
std::atomic<int> open_count{0};

std::bitset<32768> refnums_taken;  // [main thread]
int16_t next_refnum = 1;

}  // namespace

// [any thread]
void count_open() { open_count.fetch_add(1, std::memory_order_acq_rel); }
// [any thread]
void count_closed() { open_count.fetch_sub(1, std::memory_order_acq_rel); }

int16_t take_refnum() {
    // Handed out in turn, so that a reference just closed is not at once
    // given to another fork (a stale reference then fails instead of
    // reaching the wrong file).
    for (int tries = 0; tries < 32767; ++tries) {
        const int16_t r = next_refnum;
        next_refnum = r == 32767 ? 1 : int16_t(r + 1);
        if (!refnums_taken[size_t(r)]) {
            refnums_taken[size_t(r)] = true;
            return r;
        }
    }
    return 0;
}

void give_refnum(int16_t refnum) {
    if (refnum > 0) refnums_taken[size_t(refnum)] = false;
}

}  // namespace rt::files

// [any thread]
int rt::open_file_count() { return files::open_count.load(std::memory_order_acquire); }

namespace rt::files {

int16_t open_for_reading(const char *name, int32_t path, int32_t permission, int &fd) {
    fd = -1;
    if (check_name(name) != HOST_NO_ERR || !read_permission(permission)) return HOST_PARAM_ERR;
    std::string file;
    try {
        if (!resolve(name, path, file)) return HOST_FNF_ERR;
    } catch (...) {
        return HOST_MEM_ERR;
    }
    // A kept descriptor was a regular file when it was opened and is still
    // the file the path names (take_kept_descriptor compared the two), so
    // only a descriptor opened here is asked what it is.
    int opened = take_kept_descriptor(file);
    if (opened >= 0) {
        fd = opened;
        return HOST_NO_ERR;
    }
    opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        const int16_t err = error_of_errno(errno);
        tell_open_failure(file, err);
        return err;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(opened);
        return HOST_FNF_ERR;
    }
    fd = opened;
    return HOST_NO_ERR;
}

}  // namespace rt::files
