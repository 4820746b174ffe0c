// The index beside the list and the file table: lookups by number and by
// name give what a walk would give, through creation, reloads, "clear",
// "fclose", destruction and lists changed behind the cue code's back.
#include "core/cue_index.h"
#include "core/private_methods.h"
#include "cues/clear.h"
#include "soundfile/file_table.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

class CueIndex : public CueTest {
protected:
    // What a walk from the head finds.
    static cue_record *walked(void *x, int32_t number) {
        for (cue_record *c = static_cast<cuedex *>(x)->cues; c != nullptr; c = c->next)
            if (c->number == number) return c;
        return nullptr;
    }

    void expect_index_agrees(void *x, int32_t from, int32_t to) {
        for (int32_t n = from; n <= to; ++n) ASSERT_EQ(indexed_cue(x, n), walked(x, n)) << "cue " << n;
    }
};

TEST_F(CueIndex, LookupsAgreeWithTheWalkThroughEveryChange) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    void *x = make("many", 20160);
    for (int32_t n = 2; n < 302; ++n) send(x, "preload", {L(n), S(n % 3 == 0 ? "g.wav" : "f.aiff"), F(10)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(list_length(x), 300);
    expect_index_agrees(x, 0, 310);

    // Reloads find their own cue: no second cue of a number appears.
    for (int32_t n = 2; n < 302; n += 7) send(x, "preload", {L(n), S("f.aiff"), F(20)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(list_length(x), 300);
    EXPECT_EQ(find_cue(x, 9)->start_ms, 20.0f);

    send(x, "clear", {L(5), L(6), L(301), L(999)});
    EXPECT_EQ(list_length(x), 297);
    expect_index_agrees(x, 0, 310);

    // "fclose" removes every cue of g.wav (numbers divisible by 3).
    send(x, "fclose", {S("g.wav")});
    EXPECT_EQ(table_length(x), 1);
    expect_index_agrees(x, 0, 310);
    EXPECT_EQ(lookup_file(static_cast<cuedex *>(x), gensym("g.wav")), nullptr);
    EXPECT_EQ(lookup_file(static_cast<cuedex *>(x), gensym("f.aiff")), find_entry(x, "f.aiff"));
    // g.wav opens again, as a new entry.
    send(x, "preload", {L(3), S("g.wav")});
    ASSERT_TRUE(sync());
    EXPECT_EQ(lookup_file(static_cast<cuedex *>(x), gensym("g.wav")), find_entry(x, "g.wav"));
    expect_index_agrees(x, 0, 310);

    send(x, "clear");
    EXPECT_EQ(list_length(x), 0);
    expect_index_agrees(x, 0, 310);
    send(x, "preload", {L(4), S("f.aiff")});
    ASSERT_TRUE(sync());
    expect_index_agrees(x, 0, 10);
    EXPECT_EQ(list_length(x), 1);
}

// Another object hands the list a new head through "setcues", or a list is
// linked by hand: the index sees a head it did not make and builds anew.
TEST_F(CueIndex, AListChangedBehindItsBackIsSeen) {
    write_f();
    void *x = make();
    void *y = make();
    for (int32_t n = 2; n < 6; ++n) send(x, "preload", {L(n), S("f.aiff")});
    for (int32_t n = 10; n < 13; ++n) send(y, "preload", {L(n), S("f.aiff")});
    ASSERT_TRUE(sync());
    expect_index_agrees(x, 0, 15);

    // x's list moves to y's, y's to x's, through the method itself.
    auto getcues = method_of<getcues_fn>(x, gensym("getcues"));
    auto setcues = method_of<setcues_fn>(x, gensym("setcues"));
    cue_record *xs = getcues(x);
    cue_record *ys = getcues(y);
    setcues(x, ys);
    setcues(y, xs);
    xs = getcues(y);
    expect_index_agrees(x, 0, 15);
    expect_index_agrees(y, 0, 15);
    EXPECT_NE(indexed_cue(x, 11), nullptr);
    EXPECT_EQ(indexed_cue(x, 3), nullptr);

    // A preload now reloads the cue of the list the object holds.
    send(x, "preload", {L(11), S("f.aiff"), F(50)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(list_length(x), 3);
    EXPECT_EQ(walked(x, 11)->start_ms, 50.0f);

    // A cue linked in by hand at the head, with a number already further on.
    auto *c = reinterpret_cast<cue_record *>(t_getbytes(sizeof(cue_record)));
    std::memset(c, 0, sizeof *c);
    c->number = 12;
    c->factor = 1.0;
    c->next = static_cast<cuedex *>(x)->cues;
    static_cast<cuedex *>(x)->cues = c;
    EXPECT_EQ(indexed_cue(x, 12), c);
    remove_cue(x, c);
    EXPECT_EQ(indexed_cue(x, 12), walked(x, 12));
    EXPECT_NE(walked(x, 12), nullptr);

    // Each list back with the object whose file entries it names.
    setcues(y, getcues(x));
    setcues(x, xs);
    expect_index_agrees(x, 0, 15);
    expect_index_agrees(y, 0, 15);
}

// An object of this class freed and another made (perhaps at the same
// address) starts with nothing indexed.
TEST_F(CueIndex, ANewObjectInheritsNothing) {
    write_f();
    for (int round = 0; round < 5; ++round) {
        void *x = make();
        EXPECT_EQ(indexed_cue(x, 2), nullptr);
        EXPECT_EQ(lookup_file(static_cast<cuedex *>(x), gensym("f.aiff")), nullptr);
        send(x, "preload", {L(2), S("f.aiff")});
        ASSERT_TRUE(sync());
        EXPECT_EQ(indexed_cue(x, 2), walked(x, 2));
        rt::free_object(x);
        ASSERT_TRUE(sync());
    }
    expect_memory_as_before();
}

}  // namespace
}  // namespace cuetest
