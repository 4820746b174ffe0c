// How cuehost writes values: names as in documents, reals as the shortest
// text that reads back as the same value, four-character codes as their
// characters.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace cuehost {

// A symbol as written in documents (escaped so that it reads back as the
// same symbol); a null symbol as none, and a symbol "none" as "\"none\"".
std::string name_text(const host_symbol *s);

// The shortest text that reads back as the same float or double.
std::string real_text(float v);
std::string real_text(double v);

// The four characters of the code; a code with a byte that is not printable
// ASCII is written as 0x and eight hex digits, so that no control byte
// reaches the console and no two codes print alike.
std::string fourcc_text(uint32_t code);

// A word taken as plain text: a symbol's own characters, a number as it is
// written. File and folder names go through this, so that a file named
// 12345 can be given without quotes.
std::string word_text(const host_atom &a);

// The value of a long word.
bool long_value(const host_atom &a, int32_t &out);
// The value of a long or float word, widened.
bool number_value(const host_atom &a, double &out);
// True for a symbol word with exactly this text.
bool is_word(const host_atom &a, const char *text);

}  // namespace cuehost
