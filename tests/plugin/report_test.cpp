// "print", "cuedump", "cuereport" and the saved form.
#include <sndfile.h>

#include "core/private_methods.h"
#include "report/report.h"
#include "soundfile/file_table.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;

// One atom as text, its tag shown, so that a long 2 and a float 2 differ.
std::string show(const host_atom &a) {
    // The tag picks which member of the union may be read. std::to_string prints a float with six
    // decimals, so 1.1f shows as f:1.100000 and two floats that differ only beyond the sixth
    // decimal look alike; a test that needs the exact value compares w_float itself.
    switch (a.a_type) {
    case ATOM_LONG: return "l:" + std::to_string(a.a_w.w_long);
    case ATOM_FLOAT: return "f:" + std::to_string(a.a_w.w_float);
    case ATOM_SYMBOL: return std::string("s:") + a.a_w.w_sym->s_name;
    default: return "?";
    }
}

// Joins the atoms with single spaces. The separator is left out only while the string is still
// empty, which works because the text of an atom is never empty.
std::string show(const std::vector<host_atom> &atoms) {
    std::string s;
    for (const host_atom &a : atoms) s += (s.empty() ? "" : " ") + show(a);
    return s;
}

// Gives each test one named object with two open files in its table and an empty cue list; a test
// that wants cues calls three_cues() itself.
class Report : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        sound("f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        // The %s belongs to the file name. It must come out unchanged in every report, which it
        // would not if the name were ever used as a format string.
        sound("g%s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        x_ = make_named("report-list", 30240);
        f_ = sfilenew(x_, gensym("f.aiff"), 0, cuedex_type_count, cuedex_types);
        g_ = sfilenew(x_, gensym("g%s.wav"), 0, cuedex_type_count, cuedex_types);
        // A fatal failure in SetUp keeps the test body from running, so no test works with a null
        // entry.
        ASSERT_NE(f_, nullptr);
        ASSERT_NE(g_, nullptr);
    }

    // The list the preloads of 2, 3 and 5 leave, newest first: 5 has no file
    // yet, 3 is on g, 2 on f.
    void three_cues() {
        // push_cue puts the new cue at the head, so pushing 2, 3, 5 gives the list 5, 3, 2 that
        // the expected outputs follow.
        cue_record *c2 = push_cue(x_, hand_cue(2, f_, 30240));
        c2->start_ms = 100;
        c2->end_ms = 300;
        c2->back_flag = 1;
        c2->factor = 1.1;
        cue_record *c3 = push_cue(x_, hand_cue(3, g_, 30240));
        // The nearest float lies just above 12.345, so two decimals print it as 12.35.
        c3->start_ms = 12.345f;
        c3->end_ms = 0;
        c3->factor = 2;
        cue_record *c5 = push_cue(x_, hand_cue(5, nullptr));
        c5->back_flag = -1;
        c5->factor = 0.5;
    }

    std::vector<std::vector<host_atom>> saved() {
        host_binbuf *b = rt::binbuf_new();
        method_of<save_fn>(x_, gensym("save"))(x_, b);
        // The lines are copied out here because the document belongs to the binbuf, which is freed
        // next.
        std::vector<std::vector<host_atom>> out = rt::binbuf_document(b).lines;
        rt::binbuf_free(b);
        return out;
    }

    cuedex *x_ = nullptr;
    file_entry *f_ = nullptr;
    file_entry *g_ = nullptr;
};

TEST_F(Report, PrintListsTheCuesUnderTheName) {
    three_cues();
    console_.clear();
    ASSERT_TRUE(rt::send_message(x_, gensym("print"), 0, nullptr));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "cuedex~ report-list cues:",
                           "  5 none start 0.00 end 0.00",
                           "  3 g%s.wav start 12.35 end 0.00",
                           "  2 f.aiff start 100.00 end 300.00",
                       }));
}

TEST_F(Report, PrintOfAnEmptyNamelessListIsTheHeadingAlone) {
    cuedex *nameless = make();
    console_.clear();
    cuedex_print(nameless);
    // The empty name leaves the spaces on both its sides, hence two in a row.
    EXPECT_EQ(lines(), std::vector<std::string>{"cuedex~  cues:"});
}

TEST_F(Report, CuedumpSendsOneCueMessagePerCueInListOrder) {
    cuedex_cuedump(x_);
    EXPECT_TRUE(sent_.empty());
    three_cues();
    ASSERT_TRUE(rt::send_message(x_, gensym("cuedump"), 0, nullptr));
    ASSERT_EQ(sent_.size(), 3u);
    for (const outlet_message &m : sent_) {
        EXPECT_EQ(m.x, x_);
        EXPECT_EQ(m.selector, gensym("cue"));
    }
    // The atoms are cue number, file name, start, end, back flag and factor. A cue without a file
    // sends the symbol none, so the count stays at six.
    EXPECT_EQ(show(sent_[0].atoms), show({long_atom(5), symbol_atom("none"), float_atom(0), float_atom(0),
                                          long_atom(-1), float_atom(0.5f)}));
    EXPECT_EQ(show(sent_[1].atoms), show({long_atom(3), symbol_atom("g%s.wav"), float_atom(12.345f),
                                          float_atom(0), long_atom(0), float_atom(2)}));
    EXPECT_EQ(show(sent_[2].atoms), show({long_atom(2), symbol_atom("f.aiff"), float_atom(100),
                                          float_atom(300), long_atom(1), float_atom(1.1f)}));
    // The factor is narrowed to the float nearest it.
    EXPECT_EQ(sent_[2].atoms[5].a_w.w_float, 1.1f);
}

TEST_F(Report, CuereportSendsPreloadOrPreloadErrorByTheFlag) {
    three_cues();
    auto report = optional_method_of<cuereport_fn>(x_, g_cuedex.s_cuereport);
    ASSERT_NE(report, nullptr);
    // The head of the list is cue 5, so the next one is cue 3.
    cue_record *c3 = x_->cues->next;
    struct row {
        int32_t flag;
        const char *selector;
    };
    // Zero alone selects preload; a nonzero flag of either sign selects preload_error. The atoms
    // are the same six in both cases, and the last argument, 12345, appears in none of them.
    for (const row &r : {row{0, "preload"}, row{-1, "preload_error"}, row{7, "preload_error"}}) {
        sent_.clear();
        report(x_, r.flag, c3, 12345);
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].selector, gensym(r.selector));
        EXPECT_EQ(show(sent_[0].atoms), show({long_atom(3), symbol_atom("g%s.wav"), float_atom(12.345f),
                                              float_atom(0), long_atom(0), float_atom(2)}));
    }
    sent_.clear();
    // Without a cue nothing is sent, whichever flag is given.
    report(x_, 0, nullptr, 0);
    report(x_, -1, nullptr, 0);
    EXPECT_TRUE(sent_.empty());
}

TEST_F(Report, SaveWithoutEmbedWritesTheCreationLineAlone) {
    three_cues();
    const auto doc = saved();
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(show(doc[0]), "s:#N s:cuedex~ s:report-list l:30240");

    cuedex *nameless = make();
    host_binbuf *b = rt::binbuf_new();
    cuedex_save(nameless, b);
    // This is a reference into the binbuf, so the binbuf may be freed only after the last use of
    // lines.
    const auto &lines = rt::binbuf_document(b).lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(show(lines[0]), "s:#N s:cuedex~ s: l:0");
    rt::binbuf_free(b);
}

TEST_F(Report, SaveWithEmbedWritesTheCuesThatHaveAFileThenTheEmbedLine) {
    host_atom one = long_atom(1);
    ASSERT_TRUE(rt::send_message(x_, gensym("embed"), 1, &one));
    auto doc = saved();
    ASSERT_EQ(doc.size(), 2u);  // an empty list: creation and embed lines
    EXPECT_EQ(show(doc[1]), "s:#X s:embed l:1");

    three_cues();
    doc = saved();
    // Cue 5 has no file yet and is left out.
    ASSERT_EQ(doc.size(), 4u);
    EXPECT_EQ(show(doc[0]), "s:#N s:cuedex~ s:report-list l:30240");
    EXPECT_EQ(show(doc[1]), show({symbol_atom("#X"), symbol_atom("preload"), long_atom(3),
                                  symbol_atom("g%s.wav"), float_atom(12.345f), float_atom(0), long_atom(0),
                                  float_atom(2)}));
    EXPECT_EQ(show(doc[2]), show({symbol_atom("#X"), symbol_atom("preload"), long_atom(2), symbol_atom("f.aiff"),
                                  float_atom(100), float_atom(300), long_atom(1), float_atom(1.1f)}));
    // The factor is the sixth cue atom, after #X and preload, so its index is 7. It is compared
    // exactly, since show() rounds to six decimals.
    EXPECT_EQ(doc[2][7].a_w.w_float, 1.1f);
    EXPECT_EQ(show(doc[3]), "s:#X s:embed l:1");
}

TEST_F(Report, SavedTextReadsBackAsTheSameAtoms) {
    // Sets the flag directly, without going through the embed message.
    x_->flags = CUEDEX_EMBED;
    three_cues();
    host_binbuf *b = rt::binbuf_new();
    cuedex_save(x_, b);
    const rt::document &doc = rt::binbuf_document(b);
    rt::document back;
    std::string err;
    ASSERT_TRUE(rt::read_document(rt::document_text(doc), back, &err)) << err;
    // Must be fatal: the loop below indexes both documents by the same i.
    ASSERT_EQ(back.lines.size(), doc.lines.size());
    for (size_t i = 0; i < doc.lines.size(); ++i) EXPECT_EQ(show(back.lines[i]), show(doc.lines[i]));
    rt::binbuf_free(b);
}

}  // namespace
