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

// Path words are indexes into this list plus one; a folder keeps its word for
// the life of the process, so a word handed out stays good.
std::vector<std::string> &folders() {
    static std::vector<std::string> f;
    return f;
}
std::vector<std::string> &search() {
    static std::vector<std::string> s;
    return s;
}

// Folders are kept as given, less a trailing '/', so that "a" and "a/" share a word.
std::string folder_key(const std::string &folder) {
    std::string k = folder;
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

bool is_regular(const std::string &file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int16_t check_name(const char *name) {
    if (name == nullptr || ::strnlen(name, HOST_NAME_BUFFER) >= HOST_NAME_BUFFER)
        return HOST_PARAM_ERR;
    return HOST_NO_ERR;
}

bool resolve(const char *name, int32_t path, std::string &out) {
    if (std::strchr(name, '/') != nullptr) {
        out = name;
        return true;
    }
    const int32_t id = path & 0xFFFF;
    if (id == 0) {
        out = name;
        return true;
    }
    const std::string folder = path_folder(id);
    if (folder.empty()) return false;
    out = folder + "/" + name;
    return true;
}

std::string leaf_name(const char *name) {
    const char *slash = std::strrchr(name, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(name);
}

uint32_t content_type(const std::string &file, int16_t *open_error) {
    if (open_error) *open_error = HOST_NO_ERR;
    file_source src;
    if (const int16_t err = src.open(file); err != HOST_NO_ERR) {
        if (open_error) *open_error = err;
        return 0;
    }
    uint8_t head[sniff_bytes] = {};
    const size_t n = src.size() < sizeof head ? size_t(src.size()) : sizeof head;
    if (!src.read(0, head, n)) return 0;
    if (const header_reader *r = reader_for_content(head, n)) return r->content_type(head, n);
    // No sound header: a Sound Designer II file is known by its fork.
    // The Finder type counts even when the AppleDouble file holds no fork
    // (find_fork then says -193): the file is meant as Sound Designer II, and
    // opening its fork later says what is missing, where "not found" would not.
    fork_file fork;
    const int16_t found = find_fork(file, fork);
    if (fork.finder_type == fourcc("Sd2f")) return fourcc("Sd2f");
    if (found != HOST_NO_ERR || !fork.has_fork) return 0;
    resource_map map;
    if (parse_resource_fork(fork.fork.data(), fork.fork.size(), map) != HOST_NO_ERR) return 0;
    // Without a Finder type, one of the three format resources is enough to
    // tell the file for a Sound Designer II file: the reader then says which
    // of them is missing, where "can't find file" would send its owner
    // looking for it. A file the Finder calls something else needs all three.
    int found_resources = 0;
    for (int16_t id = 1000; id <= 1002; ++id)
        if (map.find(fourcc("STR "), id) != nullptr) ++found_resources;
    if (found_resources == 3 || (found_resources > 0 && fork.finder_type == 0)) return fourcc("Sd2f");
    return 0;
}

bool type_listed(uint32_t type, const uint32_t *types, int32_t count) {
    if (types == nullptr || type == 0) return false;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t t = types[i];
        if (t == type || (t == fourcc(".WAV") && type == fourcc("WAVE")) ||
            (t == fourcc("ULAW") && type == fourcc("NxTS")))
            return true;
    }
    return false;
}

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
// [main thread]
bool found_as(const std::string &file, const uint32_t *types, int32_t count, uint32_t &type) {
    if (!is_regular(file)) return false;
    int16_t open_error = HOST_NO_ERR;
    type = content_type(file, &open_error);
    if (open_error == HOST_PERM_ERR || open_error == HOST_TMFO_ERR || open_error == HOST_MEM_ERR) {
        type = type_by_name(file, types, count);
        return true;
    }
    return type_listed(type, types, count);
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

std::string path_folder(int32_t path) {
    const int32_t id = path & 0xFFFF;
    const auto &f = files::folders();
    if (id <= 0 || size_t(id) > f.size()) return {};
    return f[size_t(id) - 1];
}

int32_t path_of_folder(const std::string &folder) {
    if (folder.empty()) return 0;
    const std::string key = files::folder_key(folder);
    auto &f = files::folders();
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i] == key) return int32_t(i + 1);
    // Words stay positive in 16 bits; past that, no more folders get one.
    if (f.size() >= 0x7FFF) return 0;
    f.push_back(key);
    return int32_t(f.size());
}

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
