#include "cuehost/text.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"

namespace cuehost {

std::string name_text(const host_symbol *s) {
    if (s == nullptr) return "none";
    // A name "none" is quoted (a form documents read back as the same
    // name), so that it never looks like a null one.
    if (std::strcmp(s->s_name, "none") == 0) return "\"none\"";
    host_atom a{};
    a.a_type = ATOM_SYMBOL;
    a.a_w.w_sym = const_cast<host_symbol *>(s);
    return rt::atom_text(a);
}

namespace {

// std::to_chars gives the shortest digits that read back as the value, in
// the shorter of the plain and the exponent notation (a tie goes to the
// plain one): 1000, 0.1 for a float of 0.1, 1e+05.
template <typename Real>
std::string shortest(Real v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string real_text(float v) { return shortest(v); }
std::string real_text(double v) { return shortest(v); }

std::string fourcc_text(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char c = static_cast<unsigned char>(code >> shift);
        if (c < 0x20 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
            return hex;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string word_text(const host_atom &a) {
    switch (a.a_type) {
    case ATOM_SYMBOL:
        return a.a_w.w_sym != nullptr ? a.a_w.w_sym->s_name : "";
    case ATOM_LONG:
        return std::to_string(a.a_w.w_long);
    default:
        return rt::atom_text(a);
    }
}

bool long_value(const host_atom &a, int32_t &out) {
    if (a.a_type != ATOM_LONG) return false;
    out = a.a_w.w_long;
    return true;
}

bool number_value(const host_atom &a, double &out) {
    if (a.a_type == ATOM_LONG) {
        out = a.a_w.w_long;
        return true;
    }
    if (a.a_type == ATOM_FLOAT) {
        out = a.a_w.w_float;
        return true;
    }
    return false;
}

bool is_word(const host_atom &a, const char *text) {
    return a.a_type == ATOM_SYMBOL && a.a_w.w_sym != nullptr &&
           std::strcmp(a.a_w.w_sym->s_name, text) == 0;
}

}  // namespace cuehost
