// The host's document buffer: the lines that a "save" routine adds, shared by
// every host (cuehost's runtime and the Pure Data adapter).
#include <cstdarg>
#include <new>

#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

struct host_binbuf {
    rt::document doc;
    // A line that could not be added for want of memory: the document is
    // not whole, and whoever made it must not use it as if it were.
    bool incomplete = false;
};

extern "C" void binbuf_vinsert(host_binbuf *b, const char *letters, ...) {
    if (!b || !letters) {
        error("binbuf_vinsert: no document or no letters");
        return;
    }
    // An unknown letter leaves the line out whole: the values after it cannot
    // be read safely, and half a line would change what the line means.
    for (const char *p = letters; *p; ++p) {
        if (*p != 's' && *p != 'l' && *p != 'f') {
            error("binbuf_vinsert: unknown letter '%c' in \"%s\"", *p, letters);
            return;
        }
    }
    std::vector<host_atom> line;
    try {
        line.reserve(std::char_traits<char>::length(letters));
    } catch (...) {
        b->incomplete = true;
        rt::detail::note_memory_failure("a document line");
        return;
    }
    va_list ap;
    va_start(ap, letters);
    for (const char *p = letters; *p; ++p) {
        host_atom a{};
        if (*p == 's') {
            host_symbol *s = va_arg(ap, host_symbol *);
            a.a_type = ATOM_SYMBOL;
            a.a_w.w_sym = s ? s : gensym("");
        } else if (*p == 'l') {
            a.a_type = ATOM_LONG;
            a.a_w.w_long = static_cast<int32_t>(va_arg(ap, int));
        } else {
            a.a_type = ATOM_FLOAT;
            a.a_w.w_float = static_cast<float>(va_arg(ap, double));
        }
        line.push_back(a);  // within the reserved room
    }
    va_end(ap);
    try {
        b->doc.lines.push_back(std::move(line));
    } catch (...) {
        b->incomplete = true;
        rt::detail::note_memory_failure("a document line");
    }
}

extern "C" void binbuf_insert(host_binbuf *b, host_symbol * /*s: unused*/, int16_t argc, host_atom *argv) {
    if (!b) {
        error("binbuf_insert: no document");
        return;
    }
    try {
        std::vector<host_atom> line;
        if (argc > 0 && argv) line.assign(argv, argv + argc);
        b->doc.lines.push_back(std::move(line));
    } catch (...) {
        b->incomplete = true;
        rt::detail::note_memory_failure("a document line");
    }
}

namespace rt {

host_binbuf *binbuf_new() { return new (std::nothrow) host_binbuf; }
void binbuf_free(host_binbuf *b) { delete b; }
bool binbuf_complete(const host_binbuf *b) { return b != nullptr && !b->incomplete; }
const document &binbuf_document(const host_binbuf *b) { return b->doc; }

}  // namespace rt
