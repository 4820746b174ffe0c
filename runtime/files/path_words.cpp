// Path words: the folders a host hands out as 16-bit words, shared by every
// host that resolves names (cuehost's runtime and the Pure Data adapter).
// [main thread] (Pure Data's thread in the adapter)
#include <string>
#include <vector>

#include "runtime/files/file_search.h"
#include "runtime/runtime.h"

namespace rt {
namespace files {
namespace {

// Path words are indexes into this list plus one; a folder keeps its word for
// the life of the process, so a word handed out stays good. Never destroyed:
// the host's threads may still resolve names while the program ends.
std::vector<std::string> &folders() {
    static auto *f = new std::vector<std::string>;
    return *f;
}

}  // namespace

std::string folder_key(const std::string &folder) {
    std::string k = folder;
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

}  // namespace files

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
