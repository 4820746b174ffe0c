// Documents: "save" writes the saved form of every live object, "load" makes
// objects and delivers messages from one, as the host does when it opens a
// document.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/private_methods.h"
#include "cuehost/commands.h"
#include "cuehost/plain_files.h"
#include "cuehost/text.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

namespace cuehost {

namespace {

void usage(const char *form) { script_error(std::string("bad arguments; usage: ") + form); }

// The whole text is made before the file is touched: a document that could
// not be made whole (a line or a name without memory) leaves the file as it
// was.
void cmd_save(session &, args a) {
    if (a.size() != 1) return usage("save FILE");
    const std::string path = word_text(a[0]);
    std::string text;
    {
        const int64_t failures = rt::detail::memory_failure_count();
        host_symbol *s_save = gensym("save");
        host_binbuf *b = rt::binbuf_new();
        if (b == nullptr) return script_error("cannot save " + path + ": out of memory");
        bool whole = true;
        try {
            // Objects of a class without "save" leave nothing in the document.
            for (void *x : rt::live_objects())
                if (auto fn = optional_method_of<save_fn>(x, s_save)) fn(x, b);
            whole = rt::binbuf_complete(b) && rt::detail::memory_failure_count() == failures;
            if (whole) text = rt::document_text(rt::binbuf_document(b));
        } catch (...) {
            whole = false;
        }
        rt::binbuf_free(b);
        if (!whole) return script_error("cannot save " + path + ": out of memory");
    }
    std::string why;
    if (!write_regular_file(path, text.data(), text.size(), &why)) script_error("cannot write " + path + ": " + why);
}

// A name with a '/' is a path. Any other name is looked for in the current
// folder first, where "save" writes, so that a saved document loads back by
// the same name; then in the search path's folders, so that documents kept
// beside a script are found as its sound files are.
std::string find_document(const std::string &name) {
    std::error_code ec;
    if (name.find('/') != std::string::npos || std::filesystem::is_regular_file(name, ec)) return name;
    for (const std::string &folder : rt::search_path()) {
        const std::filesystem::path p = std::filesystem::path(folder) / name;
        if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
    return name;
}

void cmd_load(session &, args a) {
    if (a.size() != 1) return usage("load FILE");
    const std::string path = word_text(a[0]);
    const std::string found = find_document(path);
    std::string text;
    std::string why;
    if (!read_regular_file(found, text, &why)) return script_error("cannot read " + path + ": " + why);
    rt::document doc;
    std::string err;
    if (!rt::read_document(text, doc, &err)) return script_error(path + ": " + err);

    host_symbol *s_n = gensym("#N");
    host_symbol *s_x = gensym("#X");
    // The "#X" lines after a "#N" line that made nothing were meant for the
    // object that was not made: they are skipped, not handed to whatever
    // object "#X" still names from before.
    bool skipping = false;
    int number = 0;
    for (const std::vector<host_atom> &line : doc.lines) {
        ++number;
        if (line.empty()) continue;
        const std::string where = path + ": line " + std::to_string(number) + ": ";
        const host_atom &head = line[0];
        const bool is_n = head.a_type == ATOM_SYMBOL && head.a_w.w_sym == s_n;
        const bool is_x = head.a_type == ATOM_SYMBOL && head.a_w.w_sym == s_x;
        if (is_n) {
            skipping = true;
            if (line.size() < 2 || line[1].a_type != ATOM_SYMBOL) {
                script_error(where + "#N needs a class name");
            } else {
                std::string cerr;
                host_class *c = rt::find_class(line[1].a_w.w_sym->s_name, &cerr);
                if (c == nullptr)
                    script_error(where + "unknown class " + name_text(line[1].a_w.w_sym) +
                                 (cerr.empty() ? "" : ": " + cerr));
                else if (rt::make_object(c, static_cast<int>(line.size() - 2), line.data() + 2) != nullptr)
                    skipping = false;
            }
        } else if (is_x) {
            if (!skipping) {
                void *x = s_x->s_thing;
                if (x == nullptr || !rt::is_live(x))
                    script_error(where + "no object is bound to #X");
                else if (line.size() < 2 || line[1].a_type != ATOM_SYMBOL)
                    script_error(where + "#X needs a selector");
                else
                    rt::send_message(x, line[1].a_w.w_sym, static_cast<int>(line.size() - 2), line.data() + 2);
            }
        } else {
            script_error(where + "not a #N or #X line: " +
                         rt::atoms_text(line.data(), static_cast<int>(line.size())));
        }
        rt::run_main_queue();
    }
}

const command table[] = {
    {"save", cmd_save},
    {"load", cmd_load},
};

}  // namespace

std::span<const command> document_commands() { return table; }

}  // namespace cuehost
