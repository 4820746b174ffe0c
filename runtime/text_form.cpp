// The text form of atoms, shared by script lines and documents.
//
// Reading: blanks (space, tab, CR, LF) separate words; an unquoted ';' ends
// a line, also right after a word ("foo;"). A word with a double-quoted part
// or a backslash-escaped character is always a symbol. Otherwise a word that
// is a whole decimal number within 32 bits is a long; a decimal number with
// a point or an exponent, or a whole number beyond 32 bits, is a float
// (rounded once, to the nearest float; too large is an infinity, so "1e999"
// is +inf); anything else is a symbol. "inf", "nan" and hexadecimal are
// symbols, so no text reads as a NaN.
//
// Writing is the inverse: every atom written reads back as the same atom.
// A NaN float, which no text reads as, is written "0.0" so that a line
// holding one still reads back as the same number of floats.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "runtime/runtime.h"

namespace rt {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(std::string_view t, size_t i) {
    while (i < t.size() && is_digit(t[i])) ++i;
    return i;
}

// [+-]digits
bool is_whole_text(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    size_t end = skip_digits(t, i);
    return end > i && end == t.size();
}

// [+-](digits[.digits*]|.digits)[(e|E)[+-]digits], with a point or an exponent.
bool is_real_text(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    size_t int_end = skip_digits(t, i);
    bool digits = int_end > i;
    bool point = false, exponent = false;
    i = int_end;
    if (i < t.size() && t[i] == '.') {
        point = true;
        size_t frac_end = skip_digits(t, i + 1);
        digits = digits || frac_end > i + 1;
        i = frac_end;
    }
    if (!digits) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        size_t exp_end = skip_digits(t, j);
        if (exp_end == j) return false;
        exponent = true;
        i = exp_end;
    }
    return i == t.size() && (point || exponent);
}

// Decimal text (already checked) to the nearest float, whatever the process's
// locale says a decimal point is.
float read_float(const std::string &t) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtof_l(t.c_str(), nullptr, c_locale);
}

// The same text to the nearest double, for whoever needs more than a float.
double read_double(const std::string &t) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtod_l(t.c_str(), nullptr, c_locale);
}

host_atom symbol_atom(const std::string &text) {
    host_atom a{};
    a.a_type = ATOM_SYMBOL;
    a.a_w.w_sym = gensym(text.c_str());
    return a;
}

// An unquoted word, read as a long, a float or a symbol.
host_atom plain_word(const std::string &t) {
    host_atom a{};
    if (is_whole_text(t)) {
        int32_t v = 0;
        const char *first = t.data() + (t[0] == '+' ? 1 : 0);
        auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
        if (ec == std::errc() && end == t.data() + t.size()) {
            a.a_type = ATOM_LONG;
            a.a_w.w_long = v;
            return a;
        }
        a.a_type = ATOM_FLOAT;
        a.a_w.w_float = read_float(t);
        return a;
    }
    if (is_real_text(t)) {
        a.a_type = ATOM_FLOAT;
        a.a_w.w_float = read_float(t);
        return a;
    }
    return symbol_atom(t);
}

bool needs_quotes(std::string_view t) {
    if (t.empty() || is_whole_text(t) || is_real_text(t)) return true;
    for (char c : t)
        if (is_blank(c) || c == ';' || c == ',' || c == '"' || c == '$' || c == '\\') return true;
    return false;
}

std::string float_text(float f) {
    if (std::isnan(f)) return "0.0";
    if (std::isinf(f)) return f > 0 ? "1e999" : "-1e999";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string atom_text(const host_atom &a) {
    switch (a.a_type) {
    case ATOM_LONG:
        return std::to_string(a.a_w.w_long);
    case ATOM_FLOAT:
        return float_text(a.a_w.w_float);
    case ATOM_SYMBOL: {
        std::string_view t = a.a_w.w_sym ? a.a_w.w_sym->s_name : "";
        if (!needs_quotes(t)) return std::string(t);
        std::string q = "\"";
        for (char c : t) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        q += '"';
        return q;
    }
    case ATOM_OBJECT:
        return "<object>";
    default:
        return "<none>";
    }
}

std::string atoms_text(const host_atom *argv, int argc) {
    std::string s;
    for (int i = 0; argv && i < argc; ++i) {
        if (i) s += ' ';
        s += atom_text(argv[i]);
    }
    return s;
}

bool read_words(std::string_view text, std::vector<word> &out, std::string *err) {
    const size_t first_size = out.size();
    auto fail = [&](const char *what) {
        out.resize(first_size);
        if (err) *err = what;
        return false;
    };
    if (text.find('\0') != std::string_view::npos) return fail("a zero byte in the text");
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == ';') {
            word w;
            w.end_of_line = true;
            out.push_back(w);
            ++i;
            continue;
        }
        std::string t;
        bool literal = false;  // quoted or escaped: a symbol whatever it reads as
        while (i < n && !is_blank(text[i]) && text[i] != ';') {
            const char c = text[i];
            if (c == '\\') {
                if (i + 1 >= n) return fail("a backslash at the end of the text");
                literal = true;
                t += text[i + 1];
                i += 2;
            } else if (c == '"') {
                literal = true;
                ++i;
                for (;;) {
                    if (i >= n) return fail("a quote that is not closed");
                    if (text[i] == '"') {
                        ++i;
                        break;
                    }
                    if (text[i] == '\\') {
                        if (i + 1 >= n) return fail("a backslash at the end of the text");
                        t += text[i + 1];
                        i += 2;
                    } else {
                        t += text[i++];
                    }
                }
            } else {
                t += c;
                ++i;
            }
        }
        word w;
        w.atom = literal ? symbol_atom(t) : plain_word(t);
        if (w.atom.a_type == ATOM_LONG || w.atom.a_type == ATOM_FLOAT) w.real = read_double(t);
        out.push_back(w);
    }
    return true;
}

}  // namespace rt
