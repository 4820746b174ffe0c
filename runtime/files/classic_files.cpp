// The classic data-fork calls: path_openfile, GetEOF, FSClose over a table of
// references. [main thread]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <string>

#include "host/files.h"
#include "host/resources.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/open_files.h"

namespace {

std::map<int16_t, int> &data_forks() {
    static std::map<int16_t, int> forks;  // reference -> descriptor
    return forks;
}

}  // namespace

int16_t path_openfile(const char *name, int32_t path, int16_t *refnum, int32_t permission) {
    using namespace rt::files;
    if (refnum == nullptr) return HOST_PARAM_ERR;
    *refnum = 0;
    int fd = -1;
    // open_for_reading gives its failure as a code, memory included.
    if (const int16_t err = open_for_reading(name, path, permission, fd); err != HOST_NO_ERR) return err;
    const int16_t r = take_refnum();
    if (r == 0) {
        ::close(fd);
        return HOST_MEM_ERR;
    }
    try {
        data_forks().emplace(r, fd);
    } catch (...) {
        ::close(fd);
        give_refnum(r);
        return HOST_MEM_ERR;
    }
    count_open();
    *refnum = r;
    return HOST_NO_ERR;
}

int16_t GetEOF(int16_t refnum, int32_t *eof) {
    if (eof == nullptr) return HOST_PARAM_ERR;
    *eof = 0;
    const auto it = data_forks().find(refnum);
    if (it == data_forks().end()) return HOST_PARAM_ERR;
    struct stat st {};
    if (::fstat(it->second, &st) != 0) return HOST_IO_ERR;
    // The length must fit the 32-bit word; a larger fork is not readable here.
    if (st.st_size > std::numeric_limits<int32_t>::max()) return HOST_UNIMP_ERR;
    *eof = static_cast<int32_t>(st.st_size);
    return HOST_NO_ERR;
}

int16_t FSClose(int16_t refnum) {
    using namespace rt::files;
    const auto it = data_forks().find(refnum);
    if (it == data_forks().end()) return HOST_PARAM_ERR;
    ::close(it->second);
    data_forks().erase(it);
    give_refnum(refnum);
    count_closed();
    return HOST_NO_ERR;
}
