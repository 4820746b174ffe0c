// The host's file search, open dialog and asynchronous reads on Pure Data.
// The header parsers, resource forks, data forks and sound-file information
// are the runtime's own (runtime/files/); this file gives them the folders
// behind path words, and finds files the way Pure Data finds them.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "pd/host_names.h"
#include "host/files.h"
#include "host/fourcc.h"
#include "host/host.h"
#include "pd/bridge.h"
#include "pd/host_objects.h"
#include "pd/host_queues.h"
#include "runtime/files/async_handles.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/fork_files.h"
#include "runtime/files/header_table.h"
#include "runtime/files/open_files.h"
#include "runtime/files/read_at.h"
#include "runtime/files/resource_fork.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

// Looks for the name as Pure Data looks for a file, from the patch that
// holds the object being served: its declared paths, its folder, then Pure
// Data's search path; the first regular file of that name is the one, and
// it is found only when its type is listed.
int16_t locatefile_extended(char *name, int32_t *path, uint32_t *type, const uint32_t *types,
                            int32_t count) {
    using namespace rt::files;
    if (check_name(name) != HOST_NO_ERR || path == nullptr || type == nullptr) return HOST_PARAM_ERR;
    if (name[0] == '\0' || types == nullptr || count <= 0) return HOST_FNF_ERR;
    std::string full;
    if (!cdx::find_file(cdx::current_wrapper(), name, full)) return HOST_FNF_ERR;
    const uint32_t found = content_type(full);
    if (!type_listed(found, types, count)) return HOST_FNF_ERR;
    // The folder the name was found under: the file less the name itself
    // (for an absolute name, the folder it is in).
    std::string base;
    const size_t n = std::strlen(name);
    if (name[0] == '/') {
        base = full.substr(0, full.rfind('/'));
        if (base.empty()) base = "/";
    } else if (full.size() > n && full.compare(full.size() - n, n, name) == 0 && full[full.size() - n - 1] == '/') {
        base = full.substr(0, full.size() - n - 1);
        if (base.empty()) base = "/";
    } else {
        return HOST_FNF_ERR;
    }
    const int32_t word = rt::path_of_folder(base);
    if (word == 0) return HOST_FNF_ERR;
    *path = word;
    *type = found;
    return HOST_NO_ERR;
}

// Pure Data's open panel answers later, through its GUI: the dialog starts
// it and returns as cancelled, and the file chosen reaches the object as
// "open PATH", as a patch would send it. Without a GUI there is no panel.
int16_t open_dialog(char *name, int32_t *path, uint32_t *type, const uint32_t *, int32_t) {
    if (name == nullptr || path == nullptr || type == nullptr) return HOST_PARAM_ERR;
    void *x = cdx::current_host();
    const char *cls = x != nullptr ? object_class_name(x)->s_name : "host";
    if (x == nullptr || !cdx::open_panel(cdx::current_wrapper(), x))
        error("%s: open: no open dialog without Pure Data's GUI; send \"open\" a file name", cls);
    return -128;
}

// The asynchronous reads are the host core's (runtime/core/async_reads.cpp),
// cuehost's too: each completion is handed to Pure Data's thread.
