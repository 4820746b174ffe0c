// "clear", "fclose", close_file and remove_cue, with and without loads in
// flight.
#include "cues/clear.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

// Both helpers walk the object's own lists from the head, and new cues and files go in at the
// head, so the expectations read newest first: after make_loaded() the cues are 5, 4, 3, 2 and the
// files h.au, g.wav, f.aiff.
class Clear : public CueTest {
protected:
    // f.aiff current; cues 2 and 3 from f.aiff; cue 4 from g.wav; cue 5 from
    // h.au with both buffers.
    void *make_loaded() {
        write_f();
        write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
        write("h.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 4000, 2000);
        void *x = make();
        // The "open" comes first, which puts f.aiff at the tail of the table and makes it the
        // current file; the preloads of cues 2 and 3 then share that one entry.
        send(x, "open", {S("f.aiff")});
        send(x, "preload", {L(2), S("f.aiff"), F(10)});
        send(x, "preload", {L(3), S("f.aiff"), F(20)});
        send(x, "preload", {L(4), S("g.wav"), F(30)});
        send(x, "preload", {L(5), S("h.au"), F(100), F(200), L(1)});
        EXPECT_TRUE(sync());
        clear_reports();
        clear_lines();
        return x;
    }

    std::vector<int> numbers(void *x) {
        std::vector<int> n;
        for (cue_record *c = static_cast<cuedex *>(x)->cues; c; c = c->next) n.push_back(c->number);
        return n;
    }

    std::vector<std::string> files(void *x) {
        std::vector<std::string> n;
        for (file_entry *f = static_cast<cuedex *>(x)->files; f; f = f->next) n.push_back(f->name->s_name);
        return n;
    }
};

TEST_F(Clear, ClearWithNumbersRemovesThoseCuesAndTheFilesNothingElseKeeps) {
    struct clear_case {
        const char *what;
        std::vector<host_atom> args;
        std::vector<int> cues_left;
        std::vector<std::string> files_left;
    };
    const clear_case cases[] = {
        {"cue 1 is never in the list", {L(1)}, {5, 4, 3, 2}, {"h.au", "g.wav", "f.aiff"}},
        {"a number twice", {L(3), L(3)}, {5, 4, 2}, {"h.au", "g.wav", "f.aiff"}},
        {"a float is passed over", {F(2.0f)}, {5, 4, 3, 2}, {"h.au", "g.wav", "f.aiff"}},
        {"a symbol is passed over", {L(3), S("x"), L(4)}, {5, 2}, {"h.au", "f.aiff"}},
        {"the only cue of a file", {L(5)}, {4, 3, 2}, {"g.wav", "f.aiff"}},
        {"cues of the current file", {L(2), L(3)}, {5, 4}, {"h.au", "g.wav", "f.aiff"}},
        {"a number without a cue", {L(9)}, {5, 4, 3, 2}, {"h.au", "g.wav", "f.aiff"}},
    };
    for (const clear_case &k : cases) {
        SCOPED_TRACE(k.what);
        void *x = make_loaded();
        send(x, "clear", k.args);
        EXPECT_EQ(numbers(x), k.cues_left);
        EXPECT_EQ(files(x), k.files_left);
        // Leaving the table has to close the file as well: three names left must mean three open
        // files, two names two.
        EXPECT_EQ(rt::open_file_count(), static_cast<int>(k.files_left.size()));
        EXPECT_TRUE(lines().empty());
        rt::free_object(x);
    }
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

TEST_F(Clear, ClearWithoutArgumentsKeepsOnlyTheCurrentFileAndTheFirstCue) {
    void *x = make_loaded();
    cue_record &first = static_cast<cuedex *>(x)->first_cue;
    const int32_t count = first.count;
    file_entry *f = static_cast<cuedex *>(x)->current;
    send(x, "clear");
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
    EXPECT_EQ(files(x), std::vector<std::string>{"f.aiff"});
    EXPECT_EQ(static_cast<cuedex *>(x)->current, f);
    EXPECT_EQ(first.file, f);
    EXPECT_EQ(first.count, count);
    EXPECT_EQ(f->next, nullptr);

    // Without a current file nothing stays.
    void *y = make();
    // g.wav is still in the folder from make_loaded(). y never got an "open", so cue 2 is the only
    // thing that keeps the entry, and both lists end empty.
    send(y, "preload", {L(2), S("g.wav")});
    ASSERT_TRUE(sync());
    send(y, "clear");
    EXPECT_EQ(static_cast<cuedex *>(y)->cues, nullptr);
    EXPECT_EQ(static_cast<cuedex *>(y)->files, nullptr);
    rt::free_object(x);
    rt::free_object(y);
    expect_memory_as_before();
}

// Where "clear" starts from cues and drops files left unused, "fclose" starts from a file and
// takes the cues on it. With cues 2 and 3 on f.aiff and 4 on g.wav, closing g.wav leaves 5, 3, 2.
TEST_F(Clear, FcloseTakesTheFileWithAllItsCues) {
    struct fclose_case {
        const char *what;
        std::vector<host_atom> args;
        std::vector<int> cues_left;
        std::vector<std::string> files_left;
        bool current_left;
        std::vector<std::string> lines;
    };
    const fclose_case cases[] = {
        {"the current file by default", {}, {5, 4}, {"i.wav", "h.au", "g.wav"}, false, {}},
        {"the current file by name", {S("f.aiff")}, {5, 4}, {"i.wav", "h.au", "g.wav"}, false, {}},
        {"a file cues use", {S("g.wav")}, {5, 3, 2}, {"i.wav", "h.au", "f.aiff"}, true, {}},
        {"a file no cue uses", {S("i.wav")}, {5, 4, 3, 2}, {"h.au", "g.wav", "f.aiff"}, true, {}},
        {"a name the table does not hold", {S("nothing.aiff")}, {5, 4, 3, 2},
         {"i.wav", "h.au", "g.wav", "f.aiff"}, true, {"error: cuedex~: no open file nothing.aiff"}},
    };
    for (const fclose_case &k : cases) {
        SCOPED_TRACE(k.what);
        void *x = make_loaded();
        // Written and loaded last, i.wav sits at the head of the table, which is why it leads the
        // expected names.
        write("i.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 10);
        // i.wav into the table, used by no cue: a load from it fails, and
        // the cue that never got it goes again.
        rt::fault_read(1);
        send(x, "preload", {L(6), S("i.wav")});
        EXPECT_TRUE(sync());
        // Cue 6 has no file after its failed load, so removing it does not release i.wav: the
        // entry stays open in the table without a user, as the fourth row needs.
        send(x, "clear", {L(6)});
        clear_lines();
        cue_record &first = static_cast<cuedex *>(x)->first_cue;
        const int32_t count = first.count;
        send(x, "fclose", k.args);
        EXPECT_EQ(numbers(x), k.cues_left);
        EXPECT_EQ(files(x), k.files_left);
        EXPECT_EQ(static_cast<cuedex *>(x)->current != nullptr, k.current_left);
        // Cue 1 follows the current file: both point at f.aiff, or both are null once it was
        // closed. Its count and buffer stay in either case, so losing the file does not free its
        // memory.
        EXPECT_EQ(first.file, static_cast<cuedex *>(x)->current);
        EXPECT_EQ(first.count, count);
        EXPECT_NE(first.buffer, nullptr);
        EXPECT_EQ(lines(), k.lines);
        EXPECT_EQ(rt::open_file_count(), static_cast<int>(k.files_left.size()));
        rt::free_object(x);
    }
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

// The argument is compared with the name as the entry stores it, not with the file it leads to, so
// a full path to the very file that is open does not match "f.aiff".
TEST_F(Clear, FcloseWantsTheNameTheTableHolds) {
    write_f();
    void *x = make();
    send(x, "fclose");
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: no open file "});
    send(x, "open", {S("f.aiff")});
    clear_lines();
    const std::string full = (*folder_ / "f.aiff").string();
    send(x, "fclose", {S(full)});
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: no open file " + full});
    EXPECT_NE(static_cast<cuedex *>(x)->current, nullptr);
    rt::free_object(x);
    expect_memory_as_before();
}

// Each of the four sends, with or without arguments, is turned away with one console line of its
// own. The cues are loaded before audio goes on, so there is something to lose.
TEST_F(Clear, WhileAudioRunsNeitherMessageDoesAnything) {
    void *x = make_loaded();
    rt::set_dsp(true);
    send(x, "clear");
    send(x, "clear", {L(2)});
    send(x, "fclose");
    send(x, "fclose", {S("g.wav")});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "error: cuedex~: clear requires audio off",
                           "error: cuedex~: clear requires audio off",
                           "error: cuedex~: fclose requires audio off",
                           "error: cuedex~: fclose requires audio off"}));
    EXPECT_EQ(numbers(x), (std::vector<int>{5, 4, 3, 2}));
    EXPECT_EQ(files(x).size(), 3u);
    rt::set_dsp(false);
    rt::free_object(x);
    expect_memory_as_before();
}

TEST_F(Clear, RemoveCueGivesBackEachBlockOnce) {
    void *x = make_loaded();
    const rt::pool_stats audio = rt::audio_memory();
    // Cue 5 holds a buffer and a back buffer of 120960 bytes each.
    remove_cue(x, find_cue(x, 5));
    // Three blocks: the two buffers and the cue record itself. The buffers are larger than the
    // sound: h.au holds only 2000 mono 16-bit frames, which is 4000 bytes.
    EXPECT_EQ(rt::audio_memory().blocks, audio.blocks - 3);
    EXPECT_EQ(rt::audio_memory().bytes,
              audio.bytes - 2 * 120960 - static_cast<int64_t>(sizeof(cue_record)));

    // A cue in no list is not touched.
    cue_record stray{};
    // The stray shares its number with a listed cue, so this shows that remove_cue() goes by the
    // record's address: cue 2 has to survive.
    stray.number = 2;
    remove_cue(x, &stray);
    EXPECT_EQ(numbers(x), (std::vector<int>{4, 3, 2}));
    // A cue whose first load never came gives back only its record.
    rt::fault_read(1);
    send(x, "preload", {L(7), S("g.wav")});
    ASSERT_TRUE(sync());
    // Taken after the failed load has ended, so blocks that load used for a while are not in the
    // difference; only cue 7's record is left to give back.
    const rt::pool_stats before = rt::audio_memory();
    remove_cue(x, find_cue(x, 7));
    EXPECT_EQ(rt::audio_memory().blocks, before.blocks - 1);
    EXPECT_EQ(rt::audio_memory().bytes, before.bytes - static_cast<int64_t>(sizeof(cue_record)));
    // An empty list.
    send(x, "clear");
    remove_cue(x, &stray);
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
    rt::free_object(x);
    expect_memory_as_before();
}

// ---------------------------------------------------------------- loads in flight

class InFlight : public Clear {
protected:
    void SetUp() override {
        Clear::SetUp();
        write_f();
        write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    }
};

TEST_F(InFlight, ALoadIntoACueThatClearRemovedIsDropped) {
    void *x = make();
    send(x, "open", {S("f.aiff")});
    // Measured after the "open", so the first buffer is in the baseline and the totals must return
    // to it once both loads are dropped, records and buffers included.
    const rt::pool_stats audio = rt::audio_memory();
    // Held reads keep the loads pending while the messages below run, which fixes the order
    // without any timing.
    rt::hold_reads(true);
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
    send(x, "preload", {L(3), S("g.wav"), F(10)});
    send(x, "clear", {L(2)});
    send(x, "clear");  // cue 3 goes and g.wav with it, with its read held
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
    EXPECT_EQ(files(x), std::vector<std::string>{"f.aiff"});
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(rt::audio_memory().blocks, audio.blocks);
    EXPECT_EQ(rt::audio_memory().bytes, audio.bytes);
    EXPECT_EQ(rt::open_file_count(), 1);
    // The number can be loaded again.
    send(x, "preload", {L(2), S("f.aiff"), F(100)});
    ASSERT_TRUE(sync());
    expect_cue_bytes(find_cue(x, 2), bytes_of("f.aiff"));
}

TEST_F(InFlight, ALoadFromAFileThatFcloseClosedFailsCleanly) {
    void *x = make();
    send(x, "preload", {L(2), S("g.wav"), F(10), F(20), L(1)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    // A copy of the bytes, not the pointer, so that a load that wrote into the live buffer would
    // show up.
    const std::vector<uint8_t> old_bytes = block_bytes(c->buffer, c->count);
    file_entry *g = c->file;
    const rt::pool_stats audio = rt::audio_memory();
    clear_reports();
    rt::hold_reads(true);
    send(x, "preload", {L(2), S("f.aiff"), F(100)});  // cue 2 is not on f.aiff yet
    send(x, "fclose", {S("f.aiff")});
    EXPECT_EQ(files(x), std::vector<std::string>{"g.wav"});
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: cue 2: file closed before its load ended"});
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    // The report carries what the cue still holds, 10 and 20 from g.wav, not the 100 of the load
    // that failed.
    expect_values(r[0], "preload_error", {2, "g.wav", 10, 20, 1, 1});
    EXPECT_EQ(c->file, g);
    EXPECT_EQ(block_bytes(c->buffer, c->count), old_bytes);
    EXPECT_EQ(cue_ready(c), 1);
    EXPECT_EQ(cue_loading(c), 0);
    EXPECT_EQ(rt::audio_memory().blocks, audio.blocks);
    EXPECT_EQ(rt::open_file_count(), 1);
    rt::free_object(x);
    expect_memory_as_before();
}

TEST_F(InFlight, FcloseOfAFileWithLoadsIntoItsOwnCues) {
    void *x = make();
    send(x, "open", {S("f.aiff")});
    send(x, "preload", {L(2), S("f.aiff"), F(10)});
    ASSERT_TRUE(sync());
    clear_reports();
    rt::hold_reads(true);
    send(x, "preload", {L(2), S("f.aiff"), F(20), F(0), L(1)});
    send(x, "preload", {L(3), S("f.aiff"), F(30)});
    send(x, "fclose");
    // The entry leaves the table at once, even though the file behind it can only close when the
    // reads let go of it.
    EXPECT_EQ(static_cast<cuedex *>(x)->files, nullptr);
    EXPECT_EQ(static_cast<cuedex *>(x)->current, nullptr);
    // Still open for the held reads.
    EXPECT_EQ(rt::open_file_count(), 1);
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    // Cue 2 went with the file and hears nothing more; new cue 3 was not on
    // the file yet, so it stays, and its load fails.
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    expect_values(r[0], "preload_error", {3, "none", 0, 0, 0, 1});
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: cue 3: file closed before its load ended"});
    EXPECT_EQ(numbers(x), std::vector<int>{3});
    EXPECT_EQ(find_cue(x, 3)->file, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
    rt::free_object(x);
    expect_memory_as_before();
}

TEST_F(InFlight, TheLoadsOfADestroyedObjectTouchNothing) {
    void *x = make("gone");
    void *y = make("stays");
    send(x, "open", {S("f.aiff")});
    send(x, "preload", {L(2), S("g.wav")});
    ASSERT_TRUE(sync());
    clear_reports();
    rt::hold_reads(true);
    // The three loads of x cover a reload onto another file, a first load with a back buffer and a
    // plain first load; y's load from the same f.aiff has to survive them.
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});  // reload, other file
    send(x, "preload", {L(3), S("g.wav"), F(10), F(0), L(1)});
    send(x, "preload", {L(4), S("f.aiff")});
    send(y, "preload", {L(2), S("f.aiff"), F(50)});
    // Freed with its reads still held, so the loads end after their object is gone. The listener
    // in the fixture counts any report that names a dead object.
    rt::free_object(x);
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].x, y);
    expect_cue_bytes(find_cue(y, 2), bytes_of("f.aiff"));
    rt::free_object(y);
    ASSERT_TRUE(sync());
    expect_memory_as_before();
    EXPECT_EQ(rt::open_file_count(), 0);
    EXPECT_TRUE(lines().empty());
}

// "unrefer" that meets a pending load on the entry is postponed to that
// load's install, which makes the tests again.
TEST_F(InFlight, APostponedUnreferTestsAgainWhenTheLastLoadEnds) {
    enum ending { installed, failed, target_cleared };
    for (ending e : {installed, failed, target_cleared}) {
        SCOPED_TRACE(e);
        void *x = make();
        send(x, "preload", {L(2), S("g.wav")});
        ASSERT_TRUE(sync());
        rt::hold_reads(true);
        if (e == failed) rt::fault_read(1);
        send(x, "preload", {L(3), S("g.wav"), F(10)});  // pending on g.wav
        send(x, "clear", {L(2)});                        // g.wav's last user goes
        file_entry *g = find_entry(x, "g.wav");
        ASSERT_NE(g, nullptr);
        // No cue uses g.wav at this point; only the pending load for cue 3 keeps it in the table
        // and open.
        EXPECT_EQ(g->is_open, 1);
        if (e == target_cleared) send(x, "clear", {L(3)});
        rt::hold_reads(false);
        ASSERT_TRUE(sync());
        if (e == installed) {
            // Cue 3 uses it now: it stays.
            EXPECT_EQ(files(x), std::vector<std::string>{"g.wav"});
            expect_cue_bytes(find_cue(x, 3), bytes_of("g.wav"));
        } else {
            // After a failed read cue 3 is in the list without a file, and after a "clear" it is
            // gone; either way nothing uses g.wav and the entry closes.
            EXPECT_EQ(static_cast<cuedex *>(x)->files, nullptr);
            EXPECT_EQ(rt::open_file_count(), 0);
        }
        rt::free_object(x);
        rt::fault_read_off();
    }
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

}  // namespace
}  // namespace cuetest
