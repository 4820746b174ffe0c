// Documents as text: how a document is written and read back.
#include "runtime/runtime.h"

namespace rt {

std::string document_text(const document &d) {
    std::string s;
    for (const auto &line : d.lines) {
        s += atoms_text(line.data(), static_cast<int>(line.size()));
        s += ";\n";
    }
    return s;
}

// Every ';' ends a line, so an empty line (a ';' alone) reads back as one;
// atoms after the last ';' make a last line of their own.
bool read_document(std::string_view text, document &out, std::string *err) {
    std::vector<word> words;
    if (!read_words(text, words, err)) return false;
    document d;
    std::vector<host_atom> line;
    for (const word &w : words) {
        if (w.end_of_line) {
            d.lines.push_back(std::move(line));
            line.clear();
        } else {
            line.push_back(w.atom);
        }
    }
    if (!line.empty()) d.lines.push_back(std::move(line));
    out = std::move(d);
    return true;
}

}  // namespace rt
