// The rules that turn a name into a file and a file into a type, shared by
// every host that reads sound files through these parsers (cuehost's runtime
// and the Pure Data adapter): no search path here, only the name, the path
// word's folder and the file's own bytes.
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/fork_files.h"
#include "runtime/files/header_table.h"
#include "runtime/files/resource_fork.h"
#include "runtime/runtime.h"

namespace rt {
namespace files {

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

}  // namespace files
}  // namespace rt
