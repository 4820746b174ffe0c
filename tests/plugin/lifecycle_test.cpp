// Registration, creation and destruction of cuedex~ objects, "assist" and
// "embed".
#include <sndfile.h>

#include <algorithm>
#include <climits>

#include "core/accessors.h"
#include "core/lifecycle.h"
#include "core/private_methods.h"
#include "cues/clear.h"
#include "cues/load_pipeline.h"
#include "cues/open.h"
#include "cues/preload.h"
#include "report/report.h"
#include "soundfile/file_table.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;

using Lifecycle = PluginTest;

TEST_F(Lifecycle, EveryRowOfTheMessageTableNamesItsRoutine) {
    cuedex *x = make();
    ASSERT_NE(x, nullptr);
    struct row {
        const char *name;
        method fn;
    };
    // The routines have different signatures, so each is cast to the common method type. Only the
    // addresses are compared; nothing is called through these pointers.
    const row rows[] = {
        {"open", reinterpret_cast<method>(open_message)},
        {"preload", reinterpret_cast<method>(preload_message)},
        {"clear", reinterpret_cast<method>(clear_message)},
        {"print", reinterpret_cast<method>(cuedex_print)},
        {"save", reinterpret_cast<method>(cuedex_save)},
        {"embed", reinterpret_cast<method>(cuedex_embed)},
        {"assist", reinterpret_cast<method>(cuedex_assist)},
        {"fclose", reinterpret_cast<method>(fclose_message)},
        {"cuedump", reinterpret_cast<method>(cuedex_cuedump)},
        {"getcurrentfile", reinterpret_cast<method>(getcurrentfile)},
        {"getbufsize", reinterpret_cast<method>(getbufsize)},
        {"unrefer", reinterpret_cast<method>(unrefer)},
        {"getcues", reinterpret_cast<method>(getcues)},
        {"setcues", reinterpret_cast<method>(setcues)},
        {"sfilenew", reinterpret_cast<method>(sfilenew)},
        {"getsfinfo", reinterpret_cast<method>(getsfinfo)},
        {"cuereport", reinterpret_cast<method>(cuereport)},
    };
    for (const row &r : rows) EXPECT_EQ(zgetfn(x, gensym(r.name)), r.fn) << r.name;
    // The real name with one character added must find nothing, which shows that the lookup
    // compares whole names.
    EXPECT_EQ(zgetfn(x, gensym("getsfinfo2")), nullptr);

    // gensym gives one symbol for one text, so comparing pointers is enough to prove that each
    // cached field holds the right name.
    EXPECT_EQ(g_cuedex.cls, cls_);
    EXPECT_EQ(g_cuedex.s_hash_x, gensym("#X"));
    EXPECT_EQ(g_cuedex.s_empty, gensym(""));
    EXPECT_EQ(g_cuedex.s_cue, gensym("cue"));
    EXPECT_EQ(g_cuedex.s_none, gensym("none"));
    EXPECT_EQ(g_cuedex.s_preload, gensym("preload"));
    EXPECT_EQ(g_cuedex.s_preload_error, gensym("preload_error"));
    EXPECT_EQ(g_cuedex.s_getcurrentfile, gensym("getcurrentfile"));
    EXPECT_EQ(g_cuedex.s_getbufsize, gensym("getbufsize"));
    EXPECT_EQ(g_cuedex.s_unrefer, gensym("unrefer"));
    EXPECT_EQ(g_cuedex.s_getcues, gensym("getcues"));
    EXPECT_EQ(g_cuedex.s_setcues, gensym("setcues"));
    EXPECT_EQ(g_cuedex.s_sfilenew, gensym("sfilenew"));
    EXPECT_EQ(g_cuedex.s_cuereport, gensym("cuereport"));
    EXPECT_NE(g_cuedex.first_read_done, nullptr);
    EXPECT_NE(g_cuedex.back_read_done, nullptr);
    // One routine stored in both fields would pass the two null checks, so the fields are also
    // compared with each other.
    EXPECT_NE(g_cuedex.first_read_done, g_cuedex.back_read_done);
}

TEST(BufferSize, RoundsToTheNearestMultipleOfTheQuantum) {
    struct row {
        int32_t argument;
        int32_t size;
    };
    // The quantum is 20160 and a half rounds up: 30239 is just under 1.5 quanta and gives 20160,
    // 30240 is exactly 1.5 and gives 40320. Whatever would round to zero or below is raised to one
    // quantum, as 10079, -5 and INT_MIN show. INT_MAX gives 106522 quanta, 2147483520, which still
    // fits in 32 bits. The last two rows lie 29 and 30 below the halfway point 2147473440, and the
    // first of them already rounds up.
    const row rows[] = {
        {1, 20160},           {10079, 20160},     {10080, 20160},  {30239, 20160},
        {30240, 40320},       {120960, 120960},   {131039, 120960}, {131040, 141120},
        {-5, 20160},          {INT_MIN, 20160},   {INT_MAX, 2147483520},
        // Above about 72.8 million the float reciprocal is a little too large,
        // so a value just below a halfway point rounds up.
        {2147473411, 2147483520}, {2147473410, 2147463360},
    };
    for (const row &r : rows) EXPECT_EQ(buffer_size_for(r.argument), r.size) << r.argument;
}

TEST_F(Lifecycle, CreationArgumentsGiveTheBufferSizeAndKeepTheArgument) {
    struct row {
        bool given;
        int32_t argument;
        int32_t size;
    };
    // An argument of 0 counts as no argument and gives the default of six quanta, 120960. A
    // negative one does not: -5 is rounded like any other number and ends at the minimum of 20160.
    const row rows[] = {
        {false, 0, 120960}, {true, 0, 120960},     {true, 1, 20160},
        {true, 30239, 20160}, {true, 30240, 40320}, {true, 120960, 120960},
        {true, -5, 20160},  {true, INT_MAX, 2147483520},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.given ? std::to_string(r.argument) : "absent");
        // Taken before the creation, so that the difference below is exactly what this object took
        // from the audio pool: its first buffer at the rounded size and nothing else.
        const int64_t audio_bytes = rt::audio_memory().bytes;
        cuedex *x = r.given ? make_named("", r.argument) : make();
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->buffer_size, r.size);
        // The argument is kept as it was given, not as rounded: 30239 stays 30239 beside a buffer
        // of 20160 bytes.
        EXPECT_EQ(x->buffer_arg, r.given ? r.argument : 0);
        EXPECT_EQ(x->name, gensym(""));
        EXPECT_EQ(x->cues, nullptr);
        EXPECT_EQ(x->files, nullptr);
        EXPECT_EQ(x->current, nullptr);
        EXPECT_EQ(x->flags, 0);
        EXPECT_NE(x->outlet, nullptr);
        // The first cue is a record inside the object and not a member of the list, so the list is
        // empty above while this cue already has its number and its buffer.
        const cue_record &c = x->first_cue;
        EXPECT_EQ(c.number, 1);
        EXPECT_NE(c.buffer, nullptr);
        EXPECT_EQ(c.buffer_size, r.size);
        EXPECT_EQ(c.count, 0);
        EXPECT_EQ(c.file, nullptr);
        EXPECT_EQ(c.start_offset, 0);
        EXPECT_EQ(c.end_position, 0);
        EXPECT_EQ(c.start_ms, 0.0f);
        EXPECT_EQ(c.end_ms, 0.0f);
        EXPECT_EQ(c.back_buffer, nullptr);
        EXPECT_EQ(rt::audio_memory().bytes - audio_bytes, r.size);
        // Freed within the loop so that only one buffer exists at a time, since the last row alone
        // takes 2147483520 bytes. TearDown skips objects that are no longer live.
        rt::free_object(x);
        EXPECT_EQ(rt::audio_memory().bytes, audio_bytes);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Lifecycle, TheNameStaysWithTheFirstObjectThatHoldsIt) {
    host_symbol *name = gensym("lifecycle-list");
    cuedex *first = make_named("lifecycle-list");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, name);
    EXPECT_EQ(name->s_thing, first);
    EXPECT_TRUE(lines().empty());

    // A name in use does not stop the creation. The second object keeps the symbol in its own
    // record but leaves the binding in s_thing alone, and says so on the console.
    cuedex *second = make_named("lifecycle-list");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->name, name);
    EXPECT_EQ(name->s_thing, first);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: lifecycle-list: already in use"});

    // The object without the binding goes first. If destruction cleared s_thing without comparing
    // it with the object being freed, the first object would lose its name here while still alive.
    rt::free_object(second);
    EXPECT_EQ(name->s_thing, first);
    rt::free_object(first);
    EXPECT_EQ(name->s_thing, nullptr);
}

TEST_F(Lifecycle, ANameHeldByAnObjectOfAnyKindIsInUse) {
    // The %s is there to show that a name is printed as plain text and never used as a format.
    host_symbol *name = gensym("lifecycle-taken %s");
    int other = 0;
    // The address of a plain int is enough to occupy the name: what counts is that s_thing is not
    // null, not what it points to.
    name->s_thing = &other;
    cuedex *x = make_named("lifecycle-taken %s");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(name->s_thing, &other);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: lifecycle-taken %s: already in use"});
    rt::free_object(x);
    EXPECT_EQ(name->s_thing, &other);
    // The symbol outlives this test but the local variable does not, so the binding must be
    // cleared before the pointer dangles.
    name->s_thing = nullptr;
}

// Each creation overwrites the binding of #X, whereas an object's own name stays with its first
// holder. Destruction clears #X only while it still points at the object being freed; freeing a
// before b goes through both cases.
TEST_F(Lifecycle, HashXNamesTheNewestObjectUntilItGoes) {
    host_symbol *hash_x = gensym("#X");
    cuedex *a = make();
    EXPECT_EQ(hash_x->s_thing, a);
    cuedex *b = make();
    EXPECT_EQ(hash_x->s_thing, b);
    rt::free_object(a);
    EXPECT_EQ(hash_x->s_thing, b);  // a was no longer bound there
    rt::free_object(b);
    EXPECT_EQ(hash_x->s_thing, nullptr);
}

TEST_F(Lifecycle, AnObjectWithoutItsFirstBufferIsRefused) {
    cuedex *before = make();
    ASSERT_NE(before, nullptr);
    host_symbol *name = gensym("lifecycle-refused");
    // The fault is armed right before the creation and disarmed right after it, so it can hit
    // nothing but the refused object. The requested 40320 is already two whole quanta, so the
    // console line shows the same number.
    rt::fault_alloc(1);
    EXPECT_EQ(make_named("lifecycle-refused", 40320), nullptr);
    rt::fault_alloc_off();
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: out of memory for a buffer of 40320 bytes"});
    EXPECT_EQ(name->s_thing, nullptr);
    // Lines of a document that followed the refused creation line must not
    // reach the object made before it.
    EXPECT_EQ(gensym("#X")->s_thing, nullptr);
    // Only the object made before is left. The refused one never reaches the fixture's list,
    // because make records no null result, so the creation routine itself has to free whatever it
    // had built.
    EXPECT_EQ(rt::live_objects().size(), 1u);
}

TEST_F(Lifecycle, AssistFillsTheTextOfTheOnlyInletAndOutlet) {
    cuedex *x = make();
    auto assist = optional_method_of<assist_fn>(x, gensym("assist"));
    ASSERT_NE(assist, nullptr);
    struct row {
        int32_t kind, index;
        const char *text;  // null: untouched
    };
    // Kind 1 is the inlet and kind 2 the outlet, with the index counted from zero. Any other pair
    // must leave the caller's text as it was, without even writing an empty string.
    const row rows[] = {
        {1, 0, "open Opens File, preload Defines Cue"},
        {2, 0, "Cue Reporting"},
        {1, 1, nullptr},
        {2, 1, nullptr},
        {3, 0, nullptr},
        {0, 0, nullptr},
        {1, -1, nullptr},
    };
    for (const row &r : rows) {
        char text[64];
        // The filler makes each written byte visible. The longer text has 36 characters, so its
        // zero byte is at 36 and the byte at 37 must still be the filler.
        std::memset(text, 'Z', sizeof text);
        assist(x, nullptr, r.kind, r.index, text);
        if (r.text) {
            EXPECT_STREQ(text, r.text) << r.kind << " " << r.index;
            EXPECT_EQ(text[std::strlen(r.text) + 1], 'Z');  // nothing past the zero byte
        } else {
            EXPECT_TRUE(std::all_of(text, text + sizeof text, [](char ch) { return ch == 'Z'; }))
                << r.kind << " " << r.index;
        }
    }
}

TEST_F(Lifecycle, EmbedSetsAndClearsBitZeroAlone) {
    cuedex *x = make();
    host_symbol *embed = gensym("embed");
    auto send = [&](int32_t v) {
        host_atom a = long_atom(v);
        EXPECT_TRUE(rt::send_message(x, embed, 1, &a));
    };
    // The argument itself is not stored: 5 leaves the flags at 1, not at 5.
    send(5);
    EXPECT_EQ(x->flags, 1);
    send(3);
    EXPECT_EQ(x->flags, 1);
    send(0);
    EXPECT_EQ(x->flags, 0);
    // 6 has bits 1 and 2 set and bit 0 clear, so setting bit 0 gives 7 and clearing it gives 6
    // again. A plain assignment of 0 or 1 would lose the other two bits.
    x->flags = 6;  // bits no message writes
    send(-1);
    EXPECT_EQ(x->flags, 7);
    send(0);
    EXPECT_EQ(x->flags, 6);
    x->flags = 0;
    EXPECT_TRUE(lines().empty());
}

TEST_F(Lifecycle, DestructionGivesBackCuesFilesAndTheFirstBuffer) {
    sound("a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    cuedex *x = make_named("lifecycle-full", 20160);
    file_entry *a = sfilenew(x, gensym("a.aiff"), 0, cuedex_type_count, cuedex_types);
    ASSERT_NE(a, nullptr);
    x->current = a;
    // The same entry is now reached from the current file, the first cue and cue 2, yet
    // destruction has to release it just once. The fault and block counts compared in TearDown
    // depend on that.
    x->first_cue.file = a;
    // Cue 2 owns both a front and a back buffer; cue 3 below has no file and no buffers, so the
    // null case of each pointer is walked as well.
    push_cue(x, hand_cue(2, a, 20160, 20160));
    push_cue(x, hand_cue(3, nullptr));
    // Proves that a file really is open at this point; without it the count of zero in TearDown
    // would say nothing about destruction.
    EXPECT_GT(rt::open_file_count(), 0);
    rt::free_object(x);
    EXPECT_EQ(gensym("lifecycle-full")->s_thing, nullptr);
    // TearDown checks that every block and every file is back.
}

}  // namespace
