// The text form of atoms and documents: reading, writing, and that every atom
// written reads back as the same atom.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace {

// Checks the text reader and writer against each other, first with fixed tables, then with random
// lines, then with whole documents built in a binbuf. The tests read text through read_all or
// read_one, compare atoms with same_atom, and use describe to word a failure. Floats are compared
// by their bits, because == would take -0.0 for 0.0. The TextForm tests run without the fixture,
// while the Documents tests start the runtime and can read its console lines.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Symbols are compared by pointer, which works because gensym gives one symbol per name. A type
// other than long, float or symbol equals nothing, not even itself, so object atoms must be kept
// out of these comparisons.
bool same_atom(const host_atom &a, const host_atom &b) {
    if (a.a_type != b.a_type) return false;
    switch (a.a_type) {
    case ATOM_LONG: return a.a_w.w_long == b.a_w.w_long;
    case ATOM_FLOAT: return bits_of(a.a_w.w_float) == bits_of(b.a_w.w_float);
    case ATOM_SYMBOL: return a.a_w.w_sym == b.a_w.w_sym;
    default: return false;
    }
}

// Float bits print as an unsigned number, so a lost sign shows in the message: 0.0 gives 0 and
// -0.0 gives 2147483648.
std::string describe(const host_atom &a) {
    switch (a.a_type) {
    case ATOM_LONG: return "long " + std::to_string(a.a_w.w_long);
    case ATOM_FLOAT: return "float bits " + std::to_string(bits_of(a.a_w.w_float));
    case ATOM_SYMBOL: return "symbol [" + std::string(a.a_w.w_sym->s_name) + "]";
    default: return "other";
    }
}

// A refused text marks the test as failed but does not end it, since a gtest ASSERT cannot be used
// in a function that returns a value. Callers must cope with a short or empty result.
std::vector<rt::word> read_all(const std::string &text) {
    std::vector<rt::word> out;
    std::string err;
    EXPECT_TRUE(rt::read_words(text, out, &err)) << text << ": " << err;
    return out;
}

host_atom read_one(const std::string &text) {
    std::vector<rt::word> w = read_all(text);
    EXPECT_EQ(w.size(), 1u) << text;
    // The size check above does not stop the function, so an empty result must not be indexed; a
    // zeroed atom stands in.
    return w.empty() ? host_atom{} : w[0].atom;
}

const float inf = std::numeric_limits<float>::infinity();

TEST(TextForm, ReadsWordsAsLongsFloatsAndSymbols) {
    // The long range decides the type of a whole number: 2147483647 stays a long, one more becomes
    // a float. "-0" is the long 0, while "-0.0" keeps its sign as a float. Quotes or a backslash
    // make a symbol even of digits, and an incomplete number such as "1e" is a symbol too.
    const std::pair<const char *, host_atom> cases[] = {
        {"5", long_atom(5)},
        {"-0", long_atom(0)},
        {"+7", long_atom(7)},
        {"2147483647", long_atom(2147483647)},
        {"-2147483648", long_atom(INT32_MIN)},
        {"2147483648", float_atom(2147483648.0f)},
        {"-99999999999", float_atom(-99999999999.0f)},
        {"1.5", float_atom(1.5f)},
        {"1.", float_atom(1.0f)},
        {".5", float_atom(0.5f)},
        {"-0.0", float_atom(-0.0f)},
        {"1e3", float_atom(1000.0f)},
        {"2.5E-1", float_atom(0.25f)},
        {"0.1", float_atom(0.1f)},
        {"1e999", float_atom(inf)},
        {"-1e999", float_atom(-inf)},
        {"1e-999", float_atom(0.0f)},
        {".", symbol_atom(".")},
        {"-", symbol_atom("-")},
        {"e5", symbol_atom("e5")},
        {"1e", symbol_atom("1e")},
        {"1e+", symbol_atom("1e+")},
        {"inf", symbol_atom("inf")},
        {"nan", symbol_atom("nan")},
        {"0x10", symbol_atom("0x10")},
        {"1.5.2", symbol_atom("1.5.2")},
        {"--1", symbol_atom("--1")},
        {"$1", symbol_atom("$1")},
        {"a,b", symbol_atom("a,b")},
        {"\"5\"", symbol_atom("5")},
        {"\"\"", symbol_atom("")},
        {"\\5", symbol_atom("5")},
        {"a\\ b", symbol_atom("a b")},
        {"\"x;y\"", symbol_atom("x;y")},
        {"a\"b c\"d", symbol_atom("ab cd")},
        {"\"q\\\"\\\\\"", symbol_atom("q\"\\")},
        {"\"tab\there\nand line\"", symbol_atom("tab\there\nand line")},
    };
    for (const auto &[text, want] : cases) {
        host_atom got = read_one(text);
        EXPECT_TRUE(same_atom(got, want)) << text << ": got " << describe(got) << ", want " << describe(want);
    }
}

TEST(TextForm, AnUnquotedSemicolonEndsALine) {
    const std::pair<const char *, const char *> cases[] = {
        // text, then the words: atoms as text, ';' for an end of line
        {"foo;", "foo ;"},
        {"a ; b", "a ; b"},
        {"a;b;", "a ; b ;"},
        {";;", "; ;"},
        {"\"a;\" b\\;c", "\"a;\" \"b;c\""},
        {" \t\r\n x \r\n", "x"},
    };
    for (const auto &[text, want] : cases) {
        std::string got;
        for (const rt::word &w : read_all(text)) {
            if (!got.empty()) got += ' ';
            // A line end prints as a bare ; while a symbol holding one prints in quotes, so the
            // expected text tells the two apart.
            got += w.end_of_line ? ";" : rt::atom_text(w.atom);
        }
        EXPECT_EQ(got, want) << text;
    }
}

TEST(TextForm, UnfinishedQuotesAndEscapesAreRefusedAndChangeNothing) {
    for (const char *text : {"a \"bc", "abc\\", "\"ab\\", "x;\"y"}) {
        // Two words are there beforehand, so a reader that cleared the vector or appended the
        // words before the bad quote would change the size.
        std::vector<rt::word> out(2);
        std::string err;
        EXPECT_FALSE(rt::read_words(text, out, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
        EXPECT_EQ(out.size(), 2u) << text;
    }
}

host_atom object_atom() {
    host_atom a{};
    a.a_type = ATOM_OBJECT;
    return a;
}

TEST(TextForm, WritesAtomsInTheirShortestFormThatReadsBack) {
    // Each form is chosen by how it would read back. 100.0 keeps its ".0" because "100" is a long,
    // infinity becomes 1e999 because "inf" is a symbol, and the symbol 100 needs quotes. "a,b" and
    // "$1" are quoted although the reader also takes them bare.
    const std::pair<host_atom, const char *> cases[] = {
        {long_atom(-5), "-5"},
        {long_atom(INT32_MIN), "-2147483648"},
        {float_atom(100.0f), "100.0"},
        {float_atom(0.5f), "0.5"},
        {float_atom(0.1f), "0.1"},
        {float_atom(-0.0f), "-0.0"},
        {float_atom(1e10f), "1e+10"},
        {float_atom(inf), "1e999"},
        {float_atom(-inf), "-1e999"},
        {float_atom(std::numeric_limits<float>::denorm_min()), "1e-45"},
        {symbol_atom("plain"), "plain"},
        {symbol_atom("inf"), "inf"},
        {symbol_atom(""), "\"\""},
        {symbol_atom("100"), "\"100\""},
        {symbol_atom("1.5"), "\"1.5\""},
        {symbol_atom("1e999"), "\"1e999\""},
        {symbol_atom("a b"), "\"a b\""},
        {symbol_atom("x;y"), "\"x;y\""},
        {symbol_atom("a,b"), "\"a,b\""},
        {symbol_atom("$1"), "\"$1\""},
        {symbol_atom("a\"b"), "\"a\\\"b\""},
        {symbol_atom("a\\b"), "\"a\\\\b\""},
        {object_atom(), "<object>"},
    };
    for (const auto &[atom, want] : cases) {
        EXPECT_EQ(rt::atom_text(atom), want) << describe(atom);
        if (atom.a_type == ATOM_OBJECT) continue;  // never written into documents
        host_atom back = read_one(rt::atom_text(atom));
        EXPECT_TRUE(same_atom(back, atom)) << want << " read back as " << describe(back);
    }
}

// No text reads as a NaN; one is written as a float that still reads back as
// a float, so that the line keeps its shape.
TEST(TextForm, ANanIsWrittenAsZero) {
    EXPECT_EQ(rt::atom_text(float_atom(std::numeric_limits<float>::quiet_NaN())), "0.0");
}

// Picks a long, a float or a symbol with about equal chance. Symbols have 0 to 7 bytes, so the
// empty one, which must be written as a pair of quotes, turns up as well.
host_atom random_atom(std::mt19937 &gen) {
    // Holds what the writer has to quote or escape, and the digits, signs, dot and e that can make
    // a symbol look like a number. The last two bytes form one UTF-8 character but are drawn
    // singly, so broken sequences occur too.
    static const std::string alphabet = "ab eZ09.-+;,\"$\\\t\n#@\xc3\xa9";
    switch (gen() % 3) {
    case 0: return long_atom(static_cast<int32_t>(gen()));
    case 1: {
        float f;
        // Any bit pattern may come up, including infinities, denormals and both zeros. NaNs are
        // drawn again, because they are written as 0.0 and could not read back with the same bits.
        do {
            const uint32_t b = static_cast<uint32_t>(gen());
            std::memcpy(&f, &b, sizeof f);
        } while (std::isnan(f));
        return float_atom(f);
    }
    default: {
        std::string s;
        const size_t n = gen() % 8;
        for (size_t i = 0; i < n; ++i) s += alphabet[gen() % alphabet.size()];
        return symbol_atom(s.c_str());
    }
    }
}

TEST(TextForm, RandomLinesReadBackAsTheSameAtoms) {
    // The standard fixes the sequence mt19937 gives for a seed, so the start and round in a
    // failure message are enough to get the same line again.
    for (uint32_t start : {1u, 20240607u, 777u}) {
        std::mt19937 gen(start);
        for (int round = 0; round < 400; ++round) {
            std::vector<host_atom> line(1 + gen() % 6);
            for (auto &a : line) a = random_atom(gen);
            const std::string text = rt::atoms_text(line.data(), static_cast<int>(line.size()));
            std::vector<rt::word> back = read_all(text);
            // The loop below indexes back by line's size, so a mismatch must end the test here. A
            // semicolon left unquoted would show up as an extra word.
            ASSERT_EQ(back.size(), line.size()) << "start " << start << " round " << round << ": " << text;
            for (size_t i = 0; i < line.size(); ++i)
                ASSERT_TRUE(same_atom(back[i].atom, line[i]))
                    << "start " << start << " round " << round << ": " << text << " atom " << i;
        }
    }
}

class Documents : public RuntimeTest {};

TEST_F(Documents, LinesAreWrittenAndReadBack) {
    host_binbuf *b = rt::binbuf_new();
    // Each letter takes one argument: s a symbol, l a long, f a float. The arguments are variadic,
    // so their C++ types must fit the letters; a float arrives as a double.
    binbuf_vinsert(b, "ssl", gensym("#N"), gensym("cuedex~"), 120960);
    binbuf_vinsert(b, "ssflf", gensym("#X"), gensym("a b"), 100.0, -3, 0.25);
    host_atom line[] = {symbol_atom("#X"), symbol_atom("embed"), long_atom(1)};
    binbuf_insert(b, nullptr, 3, line);
    // A count of zero still adds a line, which is written as a lone semicolon.
    binbuf_insert(b, nullptr, 0, nullptr);
    const std::string text = rt::document_text(rt::binbuf_document(b));
    EXPECT_EQ(text, "#N cuedex~ 120960;\n#X \"a b\" 100.0 -3 0.25;\n#X embed 1;\n;\n");

    rt::document back;
    std::string err;
    ASSERT_TRUE(rt::read_document(text, back, &err)) << err;
    const rt::document &d = rt::binbuf_document(b);
    ASSERT_EQ(back.lines.size(), d.lines.size());
    for (size_t i = 0; i < d.lines.size(); ++i) {
        ASSERT_EQ(back.lines[i].size(), d.lines[i].size()) << "line " << i;
        for (size_t j = 0; j < d.lines[i].size(); ++j)
            EXPECT_TRUE(same_atom(back.lines[i][j], d.lines[i][j])) << "line " << i << " atom " << j;
    }
    rt::binbuf_free(b);
}

TEST_F(Documents, ALastLineWithoutSemicolonIsKept) {
    rt::document d;
    std::string err;
    ASSERT_TRUE(rt::read_document("a 1;\nb 2", d, &err));
    ASSERT_EQ(d.lines.size(), 2u);
    EXPECT_EQ(rt::atoms_text(d.lines[1].data(), 2), "b 2");
}

TEST_F(Documents, ABadDocumentChangesNothing) {
    rt::document d;
    // The bad text has a complete line "a;" before its open quote, so a reader that added lines as
    // it went would leave two here.
    d.lines.push_back({long_atom(1)});
    std::string err;
    EXPECT_FALSE(rt::read_document("a;\n\"open", d, &err));
    EXPECT_EQ(d.lines.size(), 1u);
}

TEST_F(Documents, AnUnknownLetterLeavesTheLineOut) {
    host_binbuf *b = rt::binbuf_new();
    // Forgets earlier lines, so that the comparison below sees only what the insert reports.
    take_lines();
    // The valid s comes before the unknown x, which shows that the whole line is left out and not
    // just the atom that failed.
    binbuf_vinsert(b, "sx", gensym("a"), 1);
    EXPECT_TRUE(rt::binbuf_document(b).lines.empty());
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: binbuf_vinsert: unknown letter 'x' in \"sx\""});
    rt::binbuf_free(b);
}

}  // namespace
