#include "cuehost/targets.h"

#include <cstdlib>
#include <cstring>

#include "cuehost/session.h"
#include "cuehost/text.h"
#include "runtime/runtime.h"

namespace cuehost {

namespace {

// "@N" with N a whole positive decimal number; anything else is no handle.
bool handle_word(const char *text, int &handle) {
    if (text[0] != '@' || text[1] == '\0') return false;
    long n = 0;
    for (const char *p = text + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > 0x7fffffff) return false;
    }
    if (n < 1) return false;
    handle = static_cast<int>(n);
    return true;
}

}  // namespace

std::string target_text(const host_atom &word) { return word_text(word); }

void *find_target(const host_atom &word) {
    if (word.a_type != ATOM_SYMBOL || word.a_w.w_sym == nullptr) {
        script_error("no such target " + target_text(word));
        return nullptr;
    }
    host_symbol *s = word.a_w.w_sym;
    void *x = nullptr;
    int handle = 0;
    if (handle_word(s->s_name, handle))
        x = rt::object_by_handle(handle);
    else
        x = s->s_thing;
    // A name may still hold an object that another object's destruction did
    // not unbind; only a live object is a target.
    if (x == nullptr || !rt::is_live(x)) {
        script_error("no such target " + target_text(word));
        return nullptr;
    }
    return x;
}

cuedex *find_cue_list(const host_atom &word) {
    void *x = find_target(word);
    if (x == nullptr) return nullptr;
    const host_symbol *cls = object_class_name(x);
    if (cls == nullptr || std::strcmp(cls->s_name, "cuedex~") != 0) {
        script_error(target_text(word) + " is not a cuedex~ object");
        return nullptr;
    }
    return static_cast<cuedex *>(x);
}

}  // namespace cuehost
