// The classic resource calls over the fork reader: path_openresfile,
// CurResFile, UseResFile, Get1Resource, StringToNum, CloseResFile.
// [main thread]
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/resources.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/fork_files.h"
#include "runtime/files/open_files.h"
#include "runtime/files/resource_fork.h"
#include "runtime/memory_failures.h"

namespace {

// A resource handed out: a copy of its bytes padded with zeros, and the
// pointer that its handle points to.
struct loaded_resource {
    uint32_t type;
    int16_t id;
    size_t length;  // the resource's own length
    std::vector<char> bytes;
    char *pointer;
};

struct resource_file {
    std::vector<uint8_t> fork;
    rt::files::resource_map map;
    std::vector<std::unique_ptr<loaded_resource>> loaded;  // freed by CloseResFile
};

// Open files by reference, and the order they were opened in: closing the
// current file makes the newest file still open current, as the classic
// chain of resource files does.
std::map<int16_t, std::unique_ptr<resource_file>> &open_files() {
    static std::map<int16_t, std::unique_ptr<resource_file>> files;
    return files;
}
std::vector<int16_t> &open_order() {
    static std::vector<int16_t> order;
    return order;
}
int16_t current = 0;

// The padding host/resources.h promises after a resource's start.
constexpr size_t padded_span = 256;

}  // namespace

namespace {

int16_t open_resource_file(const char *name, int32_t path, int16_t *resfile, int32_t permission) {
    using namespace rt::files;
    if (check_name(name) != HOST_NO_ERR || !read_permission(permission)) return HOST_PARAM_ERR;
    std::string file;
    if (!resolve(name, path, file)) return HOST_FNF_ERR;
    // The data fork must be there too: a lone `._NAME` is not a file.
    {
        file_source data;
        if (const int16_t err = data.open(file)) {
            tell_open_failure(file, err);
            return err;
        }
    }
    fork_file found;
    if (const int16_t err = find_fork(file, found)) return err;
    if (!found.has_fork) return HOST_RES_FORK_ERR;
    auto rf = std::make_unique<resource_file>();
    rf->fork = std::move(found.fork);
    if (const int16_t err = parse_resource_fork(rf->fork.data(), rf->fork.size(), rf->map))
        return err;
    // Room in both tables first, so that the file is in both or in neither.
    open_order().reserve(open_order().size() + 1);
    const int16_t r = take_refnum();
    if (r == 0) return HOST_MEM_ERR;
    try {
        open_files().emplace(r, std::move(rf));
    } catch (...) {
        give_refnum(r);
        throw;
    }
    open_order().push_back(r);
    count_open();
    // As the classic call does, the file just opened becomes current.
    current = r;
    *resfile = r;
    return HOST_NO_ERR;
}

}  // namespace

int16_t path_openresfile(const char *name, int32_t path, int16_t *resfile, int32_t permission) {
    if (resfile == nullptr) return HOST_PARAM_ERR;
    *resfile = -1;
    try {
        return open_resource_file(name, path, resfile, permission);
    } catch (...) {
        rt::detail::note_memory_failure("a resource fork");
        return HOST_MEM_ERR;
    }
}

int16_t CurResFile(void) { return current; }

void UseResFile(int16_t resfile) {
    // A reference that is not open leaves the current file as it is.
    if (open_files().count(resfile) != 0) current = resfile;
}

// Null, as for a missing resource, when there is no memory for its copy.
char **Get1Resource(uint32_t type, int16_t id) {
    const auto it = open_files().find(current);
    if (it == open_files().end()) return nullptr;
    resource_file &rf = *it->second;
    for (const auto &l : rf.loaded)
        if (l->type == type && l->id == id) return &l->pointer;
    const rt::files::resource_entry *e = rf.map.find(type, id);
    if (e == nullptr) return nullptr;
    try {
        auto l = std::make_unique<loaded_resource>();
        l->type = type;
        l->id = id;
        l->length = e->length;
        l->bytes.assign(std::max<size_t>(e->length, padded_span), 0);
        std::copy_n(rf.fork.data() + e->offset, e->length, l->bytes.data());
        l->pointer = l->bytes.data();
        char **handle = &l->pointer;
        rf.loaded.push_back(std::move(l));
        return handle;
    } catch (...) {
        rt::detail::note_memory_failure("a resource");
        return nullptr;
    }
}

int32_t GetHandleSize(char **handle) {
    if (handle == nullptr) return 0;
    for (const auto &[ref, rf] : open_files())
        for (const auto &l : rf->loaded)
            if (&l->pointer == handle)
                return l->length > size_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(l->length);
    return 0;
}

void StringToNum(const unsigned char *text, int32_t *value) {
    if (value == nullptr) return;
    *value = 0;
    if (text == nullptr) return;
    const unsigned length = text[0];
    unsigned i = 1;
    bool negative = false;
    if (i <= length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Wraps as a 32-bit word would rather than overflowing.
    uint32_t v = 0;
    for (; i <= length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10u + uint32_t(text[i] - '0');
    *value = static_cast<int32_t>(negative ? 0u - v : v);
}

void CloseResFile(int16_t resfile) {
    const auto it = open_files().find(resfile);
    if (it == open_files().end()) return;
    open_files().erase(it);
    auto &order = open_order();
    order.erase(std::remove(order.begin(), order.end(), resfile), order.end());
    rt::files::give_refnum(resfile);
    rt::files::count_closed();
    if (current == resfile) current = order.empty() ? 0 : order.back();
}
