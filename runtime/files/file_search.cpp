#include "runtime/files/file_search.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/file_source.h"
#include "runtime/files/fork_files.h"
#include "runtime/files/header_table.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

namespace rt {
namespace files {

namespace {

std::vector<std::string> &search() {
    static std::vector<std::string> s;
    return s;
}

bool is_regular(const std::string &file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

// The type a file that cannot be opened is taken for: its name's, when that
// is a sound file's and listed, else the first type asked for.
uint32_t type_by_name(const std::string &file, const uint32_t *types, int32_t count) {
    struct by_name {
        const char *tail;
        uint32_t type;
    };
    static const by_name names[] = {
        {".aif", fourcc("AIFF")}, {".aiff", fourcc("AIFF")}, {".aifc", fourcc("AIFC")},
        {".wav", fourcc("WAVE")}, {".au", fourcc("NxTS")},   {".snd", fourcc("NxTS")},
        {".sd2", fourcc("Sd2f")},
    };
    for (const by_name &n : names)
        if (ends_with(file, n.tail) && type_listed(n.type, types, count)) return n.type;
    return types[0];
}

}  // namespace

// A file that is there but cannot be opened to read its type (no permission,
// no descriptor left) is found all the same, so that the caller's open meets
// the failure as it is and says so, instead of the file being called missing.
// The open that reads the type also tells a missing file, a folder or a
// FIFO (opened without blocking) from a file; only a failed open asks the
// path again, since without a descriptor a missing file fails the same way.
// [main thread]
bool found_as(const std::string &file, const uint32_t *types, int32_t count, uint32_t &type) {
    int16_t open_error = HOST_NO_ERR;
    type = content_type(file, &open_error);
    if (open_error == HOST_NO_ERR) return type_listed(type, types, count);
    if (open_error != HOST_PERM_ERR && open_error != HOST_TMFO_ERR && open_error != HOST_MEM_ERR) return false;
    if (!is_regular(file)) return false;
    type = type_by_name(file, types, count);
    return true;
}

}  // namespace files

// ---------------------------------------------------------------- rt:: files section

void add_search_folder(const std::string &folder) {
    // An empty folder is the current one.
    const std::string key = folder.empty() ? std::string(".") : files::folder_key(folder);
    files::search().push_back(key);
    path_of_folder(key);
}

void clear_search_path() { files::search().clear(); }

std::vector<std::string> search_path() { return files::search(); }


}  // namespace rt

// ---------------------------------------------------------------- host call

namespace {

int16_t locate(char *name, int32_t *path, uint32_t *type, const uint32_t *types, int32_t count) {
    using namespace rt::files;
    if (check_name(name) != HOST_NO_ERR || path == nullptr || type == nullptr)
        return HOST_PARAM_ERR;
    if (name[0] == '\0' || types == nullptr || count <= 0) return HOST_FNF_ERR;
    uint32_t found = 0;
    if (std::strchr(name, '/') != nullptr) {
        if (!found_as(name, types, count, found)) return HOST_FNF_ERR;
        // The folder it is in, so that the path word is never 0 for a found file.
        const std::string parent = std::filesystem::path(name).parent_path().string();
        const int32_t word = rt::path_of_folder(parent.empty() ? "." : parent);
        if (word == 0) return HOST_FNF_ERR;
        *path = word;
        *type = found;
        return HOST_NO_ERR;
    }
    for (const std::string &folder : rt::search_path()) {
        if (!found_as(folder + "/" + name, types, count, found)) continue;
        const int32_t word = rt::path_of_folder(folder);
        if (word == 0) continue;
        *path = word;
        *type = found;
        return HOST_NO_ERR;
    }
    return HOST_FNF_ERR;
}

}  // namespace

// Without memory for the search the file is not found; nothing is set.
int16_t locatefile_extended(char *name, int32_t *path, uint32_t *type, const uint32_t *types,
                            int32_t count) {
    int32_t found_path = 0;
    uint32_t found_type = 0;
    int16_t err = HOST_MEM_ERR;
    try {
        err = locate(name, &found_path, &found_type, types, count);
    } catch (...) {
        rt::detail::note_memory_failure("the file search");
        return HOST_MEM_ERR;
    }
    if (err == HOST_NO_ERR) {
        *path = found_path;
        *type = found_type;
    }
    return err;
}
