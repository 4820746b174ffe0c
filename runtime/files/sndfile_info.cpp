// sndfile_info: picks the reader of the family the type asks for, refuses a
// file of another family, and makes the record of what the reader learns.
// [main thread]
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/host.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/header_table.h"
#include "runtime/memory_failures.h"

namespace {

int16_t read_info(const char *name, int32_t path, uint32_t type, sound_info *info) {
    using namespace rt::files;
    if (check_name(name) != HOST_NO_ERR) return HOST_PARAM_ERR;
    // A type of none of the three families is a caller's mistake, not the file's.
    const header_reader *wanted = reader_for_type(type);
    if (wanted == nullptr) return HOST_PARAM_ERR;
    std::string file;
    if (!resolve(name, path, file)) return HOST_FNF_ERR;
    file_source src;
    if (const int16_t err = src.open(file)) {
        tell_open_failure(file, err);
        return err;
    }

    uint8_t head[sniff_bytes] = {};
    const size_t n = src.size() < sizeof head ? size_t(src.size()) : sizeof head;
    if (!src.read(0, head, n)) return HOST_IO_ERR;
    if (reader_for_content(head, n) != wanted) return HOST_BAD_FORMAT_ERR;

    // A refusal that can say what is wrong with the file says it, before the
    // caller's own message with the code.
    const std::string leaf = leaf_name(name);
    sound_layout layout;
    int16_t err = wanted->read(src, layout);
    sound_info filled{};
    if (err == HOST_NO_ERR) err = sound_layout_finish(layout, src.size(), filled);
    if (err != HOST_NO_ERR) {
        if (layout.why[0] != '\0') error("%s: %s", leaf.c_str(), layout.why);
        return err;
    }
    std::strncpy(filled.file_name, leaf.c_str(), sizeof filled.file_name - 1);
    *info = filled;
    return HOST_NO_ERR;
}

}  // namespace

int16_t sndfile_info(const char *name, int32_t path, uint32_t type, sound_info *info) {
    if (info == nullptr) return HOST_PARAM_ERR;
    std::memset(info, 0, sizeof *info);
    try {
        return read_info(name, path, type, info);
    } catch (...) {
        std::memset(info, 0, sizeof *info);
        rt::detail::note_memory_failure("a sound file's header");
        return HOST_MEM_ERR;
    }
}
