// Plug-ins: finding NAME.so in the plug-in folders and running its main.
//
// Texts of *err (cuehost shows them after "error: cuehost: "):
//   "bad class name NAME"                       empty, or holding a '/'
//   "no plug-in NAME.so in the plug-in folders"
//   "cannot load PATH: WHY"                     the dynamic loader's reason
//   "PATH has no main"
//   "main of PATH registered no class NAME"
//   "out of memory while loading NAME"          tried again on the next use
#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/class_table.h"
#include "runtime/runtime.h"

namespace rt {
namespace {

std::vector<std::string> g_folders;

// Libraries whose main ran without registering the class: main runs once per
// name, so asking again gives the same answer.
std::map<std::string, std::string> g_failed;

bool is_file(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void add_plugin_folder(const std::string &folder) { g_folders.push_back(folder); }

namespace {

host_class *find_plugin_class(const std::string &name, std::string *err) {
    if (host_class *c = detail::known_class(name)) return c;
    if (name.empty() || name.find('/') != std::string::npos) {
        *err = "bad class name " + name;
        return nullptr;
    }
    if (auto it = g_failed.find(name); it != g_failed.end()) {
        *err = it->second;
        return nullptr;
    }
    std::string path;
    for (const std::string &folder : g_folders) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name + ".so";
        if (is_file(candidate)) {
            path = candidate;
            break;
        }
    }
    // A missing plug-in is not remembered: a folder added later may hold it.
    if (path.empty()) {
        *err = "no plug-in " + name + ".so in the plug-in folders";
        return nullptr;
    }
    // The library stays loaded for the life of the process: its class, its
    // routines and its symbols may be in use anywhere.
    void *lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = ::dlerror();
        *err = "cannot load " + path + ": " + (why ? why : "unknown reason");
        return nullptr;
    }
    void *entry = ::dlsym(lib, "main");
    if (!entry) {
        ::dlclose(lib);
        *err = path + " has no main";
        return nullptr;
    }
    auto main_fn = reinterpret_cast<int (*)()>(entry);
    bool no_memory = false;
    host_class *c = detail::load_class(name, [main_fn] { main_fn(); }, &no_memory);
    if (no_memory) {
        *err = "out of memory while loading " + name;
        return nullptr;
    }
    if (!c) {
        *err = "main of " + path + " registered no class " + name;
        g_failed[name] = *err;
        return nullptr;
    }
    return c;
}

}  // namespace

host_class *find_class(const std::string &name, std::string *err) {
    std::string unused;
    if (!err) err = &unused;
    try {
        return find_plugin_class(name, err);
    } catch (...) {
    }
    try {
        *err = "out of memory while loading " + name;
    } catch (...) {
        err->clear();
    }
    return nullptr;
}

}  // namespace rt
