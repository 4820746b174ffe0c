// "preload": the region arithmetic row by row, the argument parsing, the
// reports, and the failures (disk errors, memory, files).
#include <limits>
#include <optional>

#include "cues/preload.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

// Sends preload messages to freshly made objects and checks the cue records, console lines and
// reports that result. The tests write their sound files into the test folder, send the requests,
// and call sync before they look at a loaded cue, because a load goes on after the message
// returns. Loaded contents are compared with the bytes of the file itself, and pool statistics
// taken before and after show whether buffers were given back. The failure tests arm a fault on a
// numbered read or allocation, then check that a new cue stays empty or vanishes while an old one
// keeps what it held.
class Preload : public CueTest {};

// The value a request's number atom stands for; 0 when it is absent or not a
// number (the default).
float number_at(const std::vector<host_atom> &args, size_t i) {
    if (i >= args.size()) return 0;
    if (args[i].a_type == ATOM_FLOAT) return args[i].a_w.w_float;
    // Longs are compared as floats, as the report carries the times: L(100) is expected back as
    // 100.0f.
    if (args[i].a_type == ATOM_LONG) return static_cast<float>(args[i].a_w.w_long);
    return 0;
}

// One row of the region table: the atoms sent, the cue fields they must lead to and the console
// lines expected. At 1000 Hz a millisecond is one frame, so a time in ms times 2 is its byte
// offset in the sound data.
struct region_case {
    const char *what;
    std::vector<host_atom> args;  // after the cue number and "f.aiff"
    int32_t number;
    int32_t start_offset;  // SF x 2
    // Bytes from the start to the end, or to the end of the data when the end is 0, lies before
    // the start or is cut: from 100 to 300 ms is 200 frames, 400 bytes; from 100 ms with no end it
    // is 800 - 200 = 600.
    int32_t count;
    // With an end inside the file this is counted from the top of the file, header included: 300 x
    // 2 + 54 = 654. An end cut to the file's length gives 800 + 54 = 854. The rows without a
    // usable end expect the plain data size, 800.
    int32_t end_position;
    // The third number cut toward zero, so 0.7 gives 0 and no back buffer, while -1.5 gives -1,
    // which still asks for one.
    int32_t back_flag;
    // With a nonzero end it is end_position less start_offset: 654 - 200 = 454. With end 0 it is
    // start_offset less data_offset, not below 0: 200 - 54 = 146, but 40 - 54 gives 0.
    int32_t back_count;
    // The fourth number, 1 when the request does not get that far.
    double factor;
    std::vector<std::string> lines;
};

// The file: 1000 Hz, 2-byte frames, data_offset 54, 400 frames, data_size
// 800; the default buffer (120960 bytes) is larger than any region here.
TEST_F(Preload, RegionOfEachRequestIsInstalledWithTheFilesOwnBytes) {
    write_f();
    const fixtures::bytes file = bytes_of("f.aiff");
    // Rows worth tracing: a start of 500 ms lies past the 400 frames, so the cue falls back on the
    // last one, offset 798 with 2 bytes. An end of 0.4 ms rounds down to frame 0 and the region
    // runs to the end of the data, yet the end as given is not zero, so back_count is 800 - 200 =
    // 600 and not 146. A start of 3e9 ms is more frames than 32 bits hold; it turns negative and
    // the cue starts at 0.
    const region_case cases[] = {
        {"end and back", {F(100), F(300), L(1)}, 2, 200, 400, 654, 1, 454, 1, {}},
        {"no end, back before the start", {F(100), F(0), L(1)}, 3, 200, 600, 800, 1, 146, 1, {}},
        {"back would start before the file", {F(20), F(0), L(1)}, 4, 40, 760, 800, 1, 0, 1, {}},
        {"start past the end", {F(500)}, 5, 798, 2, 800, 0, 0, 1,
         {"error: cuedex~: f.aiff: cue past end of file"}},
        {"end past the end", {F(100), F(450)}, 6, 200, 600, 854, 0, 0, 1,
         {"cuedex~: truncating cue 6"}},
        {"end before the start", {F(300), F(100)}, 7, 600, 200, 800, 0, 0, 1, {}},
        {"start at the last frame's end", {F(400)}, 11, 800, 0, 800, 0, 0, 1, {}},
        {"end at the start", {F(100), F(100), L(1)}, 12, 200, 0, 254, 1, 54, 1, {}},
        {"end below one frame", {F(100), F(0.4f), L(1)}, 8, 200, 600, 800, 1, 600, 1, {}},
        {"a symbol ends the numbers", {F(100), S("x"), L(1)}, 9, 200, 600, 800, 0, 0, 1, {}},
        {"back flag truncated, factor", {F(100), F(300), F(0.7f), L(2)}, 2, 200, 400, 654, 0, 0, 2, {}},
        {"longs as numbers, negative back flag", {L(100), L(300), F(-1.5f), F(0.25f)}, 2, 200, 400, 654, -1, 454, 0.25, {}},
        // The buffer never holds header bytes: a start before the sound data
        // is its first frame.
        {"start before the sound", {F(-10), F(0), L(1)}, 13, 0, 800, 800, 1, 0, 1, {}},
        {"region before the sound", {F(-100), F(-50), L(1)}, 14, 0, 800, 800, 1, 800, 1, {}},
        {"start wraps to a negative frame", {F(3e9f)}, 16, 0, 800, 800, 0, 0, 1, {}},
    };
    // A new object for each row, so that repeated cue numbers (2 appears three times) are new cues
    // and not reloads.
    for (const region_case &k : cases) {
        SCOPED_TRACE(k.what);
        void *x = make();
        send(x, "open", {S("f.aiff")});
        // Lines and reports from the open are dropped here; what is compared below belongs to the
        // preload alone.
        clear_lines();
        clear_reports();

        std::vector<host_atom> args = {L(k.number), S("f.aiff")};
        args.insert(args.end(), k.args.begin(), k.args.end());
        send(x, "preload", args);
        ASSERT_TRUE(sync());

        EXPECT_EQ(lines(), k.lines);
        cue_record *c = find_cue(x, k.number);
        ASSERT_NE(c, nullptr);
        // The open made f.aiff the current file, and a preload that names the same file must share
        // that entry instead of making a second one.
        file_entry *f = static_cast<cuedex *>(x)->current;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->data_offset, 54);
        EXPECT_EQ(c->file, f);
        EXPECT_EQ(cue_ready(c), 1);
        EXPECT_EQ(cue_loading(c), 0);
        // A count left above zero here would mean the finished load still holds the file.
        EXPECT_EQ(file_busy(f), 0);
        EXPECT_EQ(c->start_offset, k.start_offset);
        EXPECT_EQ(c->count, k.count);
        EXPECT_EQ(c->end_position, k.end_position);
        EXPECT_EQ(c->back_flag, k.back_flag);
        EXPECT_EQ(c->back_count, k.back_count);
        EXPECT_EQ(c->buffer_size, 120960);
        // The back buffer has the full buffer size whatever its count; without a back flag there
        // is neither a size nor a block.
        EXPECT_EQ(c->back_size, k.back_flag != 0 ? 120960 : 0);
        EXPECT_EQ(c->back_buffer != nullptr, k.back_flag != 0);
        EXPECT_EQ(c->factor, k.factor);
        expect_cue_bytes(c, file);

        const std::vector<report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].x, x);
        // The report gives the times as they were asked for, not as they were cut: the row that
        // starts at 500 ms reports 500 although the cue begins at frame 399.
        const float start = number_at(k.args, 0);
        const float end = number_at(k.args, 1);
        expect_values(r[0], "preload",
                      {k.number, "f.aiff", start, end, k.back_flag, static_cast<float>(k.factor)});
        // Freed inside the loop, so that the memory check after it finds the object, its cues and
        // its file entry gone.
        rt::free_object(x);
    }
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

TEST_F(Preload, BadRequestsChangeNothing) {
    write_f();
    // A request that must be refused, with the single line it prints. Without with_current the
    // object has never opened a file.
    struct bad {
        std::vector<host_atom> args;
        bool with_current;
        std::string line;
    };
    const bad cases[] = {
        {{}, true, "error: cuedex~: preload: requires cue number"},
        {{F(2.5f), S("f.aiff")}, true, "error: cuedex~: preload: requires cue number"},
        {{S("f.aiff")}, true, "error: cuedex~: preload: requires cue number"},
        {{L(1), S("f.aiff")}, true, "error: cuedex~: preload: illegal cue number 1"},
        {{L(0)}, true, "error: cuedex~: preload: illegal cue number 0"},
        {{L(-7), S("f.aiff")}, true, "error: cuedex~: preload: illegal cue number -7"},
        {{L(10), L(200)}, false, "error: cuedex~: preload: no current file"},
        {{L(10), S("missing.aiff")}, true, "error: cuedex~: can't find file missing.aiff"},
    };
    for (const bad &k : cases) {
        SCOPED_TRACE(k.line);
        void *x = make();
        if (k.with_current) send(x, "open", {S("f.aiff")});
        // Taken after the open, so that the memory of the current file counts on both sides and
        // only what the refused request leaves behind would show.
        const rt::pool_stats audio = rt::audio_memory();
        const rt::pool_stats general = rt::general_memory();
        clear_lines();
        send(x, "preload", k.args);
        ASSERT_TRUE(sync());
        EXPECT_EQ(lines(), std::vector<std::string>{k.line});
        EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
        EXPECT_EQ(rt::audio_memory().blocks, audio.blocks);
        EXPECT_EQ(rt::general_memory().blocks, general.blocks);
        EXPECT_TRUE(reports().empty());
        rt::free_object(x);
    }
}

TEST_F(Preload, WithoutAFileNameTheCurrentFileIsUsedAndTheNumberIsTheStart) {
    write_f();
    void *x = make();
    send(x, "open", {S("f.aiff")});
    // The second atom is a number and not a symbol, so it is read as the start: 200 ms is frame
    // 200, offset 400, which leaves 800 - 400 = 400 bytes.
    send(x, "preload", {L(10), L(200)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->file, static_cast<cuedex *>(x)->current);
    EXPECT_EQ(c->start_offset, 400);
    EXPECT_EQ(c->count, 400);
    expect_cue_bytes(c, bytes_of("f.aiff"));
}

TEST_F(Preload, NewCuesGoToTheHeadAndAReloadKeepsItsPlace) {
    write_f();
    void *x = make();
    // Three requests are queued before one sync; each new cue goes in front of the last, which
    // gives 5, 3, 2.
    for (int n : {2, 3, 5}) send(x, "preload", {L(n), S("f.aiff")});
    ASSERT_TRUE(sync());
    // The reload must change cue 3 where it stands: its start becomes 10 x 2 = 20 and the order
    // stays 5, 3, 2.
    send(x, "preload", {L(3), S("f.aiff"), F(10)});
    ASSERT_TRUE(sync());
    std::vector<int> order;
    for (cue_record *c = static_cast<cuedex *>(x)->cues; c; c = c->next) order.push_back(c->number);
    EXPECT_EQ(order, (std::vector<int>{5, 3, 2}));
    EXPECT_EQ(find_cue(x, 3)->start_offset, 20);
    // One entry serves every cue of the file.
    EXPECT_EQ(table_length(x), 1);
}

TEST_F(Preload, AReloadReplacesTheContentsAndGivesTheOldBuffersBack) {
    write_f();
    const fixtures::bytes file = bytes_of("f.aiff");
    void *x = make();
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
    ASSERT_TRUE(sync());
    const rt::pool_stats after_first = rt::audio_memory();
    // This request differs from the first in start, end and factor, so a field left over from the
    // old contents would show. The count is 800 - 100 = 700 and the back count 100 - 54 = 46.
    send(x, "preload", {L(2), S("f.aiff"), F(50), F(0), L(1), F(3)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    EXPECT_EQ(c->start_offset, 100);
    EXPECT_EQ(c->count, 700);
    EXPECT_EQ(c->back_count, 46);
    EXPECT_EQ(c->end_ms, 0.0f);
    EXPECT_EQ(c->factor, 3.0);
    expect_cue_bytes(c, file);
    // Both loads need two buffers of the same size, so equal totals mean that the old pair was
    // given back once the new one was installed.
    EXPECT_EQ(rt::audio_memory().blocks, after_first.blocks);
    EXPECT_EQ(rt::audio_memory().bytes, after_first.bytes);
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 2u);
    expect_values(r[1], "preload", {2, "f.aiff", 50, 0, 1, 3});
}

TEST_F(Preload, AReloadFromAnotherFileLetsTheOldFileGoUnlessSomethingKeepsIt) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    void *x = make();
    send(x, "preload", {L(2), S("f.aiff"), F(10)});
    send(x, "preload", {L(3), S("f.aiff"), F(20)});
    ASSERT_TRUE(sync());
    // Cue 3 still uses f.aiff: it stays.
    send(x, "preload", {L(2), S("g.wav"), F(10), F(0), L(1)});
    ASSERT_TRUE(sync());
    EXPECT_NE(find_entry(x, "f.aiff"), nullptr);
    expect_cue_bytes(find_cue(x, 2), bytes_of("g.wav"));
    // Nothing else uses it now: closed and released by the install.
    send(x, "preload", {L(3), S("g.wav"), F(30)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(find_entry(x, "f.aiff"), nullptr);
    EXPECT_EQ(table_length(x), 1);
    // Only g.wav is open now, so the descriptor of f.aiff was closed along with its entry.
    EXPECT_EQ(rt::open_file_count(), 1);
    // The current file is kept even when no cue uses it.
    send(x, "open", {S("g.wav")});
    send(x, "preload", {L(2), S("f.aiff")});
    send(x, "preload", {L(3), S("f.aiff")});
    ASSERT_TRUE(sync());
    EXPECT_NE(find_entry(x, "g.wav"), nullptr);
    EXPECT_EQ(table_length(x), 2);
}

TEST_F(Preload, ADiskErrorOnEitherReadIsReportedOnceAndLeavesANewCueEmpty) {
    write_f();
    // The first read, then the back read of the same request fails.
    for (int which : {1, 2}) {
        SCOPED_TRACE(which == 1 ? "first read" : "back read");
        void *x = make();
        send(x, "open", {S("f.aiff")});
        // The base for the check below that a failed load keeps one block more than before, the
        // cue's record, and neither buffer nor the request.
        const rt::pool_stats audio = rt::audio_memory();
        clear_lines();
        clear_reports();
        rt::fault_read(which);
        send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1), F(2)});
        ASSERT_TRUE(sync());
        EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: disk error -36 on cue preload"});
        const std::vector<report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        // A cue that never held anything reports "none" and zero times, but the back flag and
        // factor of the failed request.
        expect_values(r[0], "preload_error", {2, "none", 0, 0, 1, 2});
        cue_record *c = find_cue(x, 2);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(cue_ready(c), 0);
        EXPECT_EQ(cue_loading(c), 0);
        EXPECT_EQ(c->file, nullptr);
        EXPECT_EQ(c->buffer, nullptr);
        EXPECT_EQ(c->back_buffer, nullptr);
        // The failed load must let go of the file as a finished one does, or the entry would count
        // as busy for good.
        EXPECT_EQ(file_busy(static_cast<cuedex *>(x)->current), 0);
        // Only the cue's own record is left over from the request.
        EXPECT_EQ(rt::audio_memory().blocks, audio.blocks + 1);
        // It is no longer new: a later load fills it.
        send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
        // The fault is still not switched off here; it strikes one read only, so this load
        // succeeds.
        ASSERT_TRUE(sync());
        EXPECT_EQ(cue_ready(c), 1);
        expect_cue_bytes(c, bytes_of("f.aiff"));
        rt::free_object(x);
    }
    rt::fault_read_off();
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

TEST_F(Preload, AFailedReloadKeepsAndReportsTheOldContents) {
    write_f();
    void *x = make();
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    // A copy of the bytes, since an unchanged pointer alone would not show that the failed load
    // had written into the old buffer.
    const std::vector<uint8_t> old_bytes = block_bytes(c->buffer, c->count);
    char *old_buffer = c->buffer;
    clear_reports();
    // The second read is the back read, so the new main contents had already arrived when the load
    // failed, and still must not reach the cue.
    rt::fault_read(2, HOST_EOF_ERR);
    send(x, "preload", {L(2), S("f.aiff"), F(10), F(20), L(1), F(5)});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(console_->contains("error: cuedex~: disk error -39 on cue preload"));
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    // These are the values of the contents kept: start 100, end 300 and factor 1, not the 10, 20
    // and 5 of the failed request.
    expect_values(r[0], "preload_error", {2, "f.aiff", 100, 300, 1, 1});
    EXPECT_EQ(c->buffer, old_buffer);
    EXPECT_EQ(block_bytes(c->buffer, c->count), old_bytes);
    EXPECT_EQ(c->start_offset, 200);
    EXPECT_EQ(cue_ready(c), 1);
}

TEST_F(Preload, WhenMemoryRunsOutNothingIsLeftBehind) {
    write_f();
    void *x = make();
    // Opening the file first keeps its own allocations out of the count, so that n = 1 is the cue
    // record.
    send(x, "open", {S("f.aiff")});
    const rt::pool_stats audio = rt::audio_memory();
    // The allocations of a new cue with a back buffer, in order: the cue, the
    // buffer, the back buffer, the staging cue, the request.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        clear_lines();
        rt::fault_alloc(n);
        send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
        // Switched off before sync: the error line expected below can only come from an allocation
        // made while the message itself was handled.
        rt::fault_alloc_off();
        ASSERT_TRUE(sync());
        EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: out of memory loading cue 2"});
        EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
        EXPECT_EQ(rt::audio_memory().blocks, audio.blocks);
        EXPECT_EQ(rt::audio_memory().bytes, audio.bytes);
    }
    // Running out of memory is told on the console only; there is no preload_error report as after
    // a disk error.
    EXPECT_TRUE(reports().empty());

    // An existing cue is left as it was.
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    const rt::pool_stats loaded = rt::audio_memory();
    // One step fewer than above, because the cue record already exists: buffer, back buffer,
    // staging cue, request.
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        clear_lines();
        rt::fault_alloc(n);
        // The request asks for start 0, so a start_offset still at 200 shows that the old contents
        // were not touched.
        send(x, "preload", {L(2), S("f.aiff"), F(0), F(0), L(1)});
        rt::fault_alloc_off();
        ASSERT_TRUE(sync());
        EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: out of memory loading cue 2"});
        EXPECT_EQ(find_cue(x, 2), c);
        EXPECT_EQ(c->start_offset, 200);
        EXPECT_EQ(rt::audio_memory().blocks, loaded.blocks);
    }
    expect_cue_bytes(c, bytes_of("f.aiff"));
}

TEST_F(Preload, AFileThatCannotBeOpenedRemovesANewCueButNotAnOldOne) {
    write_f();
    void *x = make();
    send(x, "preload", {L(2), S("nothere.wav")});
    ASSERT_TRUE(sync());
    // The cue made for the request is taken out of the list again. This differs from a disk error,
    // where the empty record stays.
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
    send(x, "preload", {L(2), S("f.aiff"), F(100)});
    ASSERT_TRUE(sync());
    send(x, "preload", {L(2), S("nothere.wav")});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->start_offset, 200);
    EXPECT_EQ(cue_ready(c), 1);
}

// A header stating 32767 channels and no frames, built here byte by byte:
// refused with a line that says why, no cue made, nothing reported as a
// success, nothing left open.
TEST_F(Preload, AHeaderWithMoreChannelsThanAFileMayHaveIsRefused) {
    std::vector<uint8_t> wave = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E',
                                 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                 1, 0, 0xFF, 0x7F,          // PCM, 32767 channels
                                 0x40, 0x1F, 0, 0,          // 8000 Hz
                                 0x80, 0xFF, 0xF3, 0x1F,    // bytes a second
                                 0xFE, 0xFF, 16, 0,         // block align, bits
                                 'd', 'a', 't', 'a', 0, 0, 0, 0};
    fixtures::write_file(*folder_ / "wide.wav", wave);
    write_f();
    void *x = make();
    send(x, "preload", {L(2), S("wide.wav")});
    ASSERT_TRUE(sync());
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: wide.wav: 32767 channels, more than the 1024 a sound file may have",
                                                 "error: error opening wide.wav, err -208",
                                                 "error: cuedex~: can't open wave file wide.wav"}));
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
    EXPECT_EQ(static_cast<cuedex *>(x)->files, nullptr);
    // Other reports are allowed here; only the one that announces a finished load must not appear.
    for (const report &r : reports()) EXPECT_NE(r.selector, "preload");
    EXPECT_EQ(rt::open_file_count(), 0);
    // The cue it would have replaced keeps what it held.
    send(x, "preload", {L(2), S("f.aiff"), F(100)});
    ASSERT_TRUE(sync());
    clear_lines();
    send(x, "preload", {L(2), S("wide.wav")});
    ASSERT_TRUE(sync());
    EXPECT_EQ(find_cue(x, 2)->start_offset, 200);
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(Preload, APreloadSentInAnswerToAReportIsAccepted) {
    write_f();
    void *x = make();
    bool answered = false;
    on_report_ = [&](const report &r) {
        // The answer leads to a preload report of its own, so without this flag the callback would
        // answer itself without end.
        if (answered || r.selector != "preload") return;
        answered = true;
        host_atom a[] = {L(2), S("f.aiff"), F(250)};
        // Sent from inside the report of the first load, so the cue must by then be ready to take
        // another one: its start moves from 200 to 500.
        rt::send_message(x, gensym("preload"), 3, a);
    };
    send(x, "preload", {L(2), S("f.aiff"), F(100)});
    ASSERT_TRUE(sync());
    // The callback refers to a local variable of this test and must not outlive it.
    on_report_ = nullptr;
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(find_cue(x, 2)->start_offset, 500);
    expect_cue_bytes(find_cue(x, 2), bytes_of("f.aiff"));
}

// A file without frames: a start past its end has no last frame to fall
// back on, so the cue starts at the (empty) sound data and holds nothing.
TEST_F(Preload, AStartPastTheEndOfAnEmptyFileReadsNothing) {
    write("empty.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1000, 0);
    void *x = make();
    send(x, "preload", {L(2), S("empty.aiff"), F(100), F(0), L(1)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: empty.aiff: cue past end of file"});
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->file, nullptr);
    EXPECT_EQ(c->file->frames, 0);
    EXPECT_EQ(c->start_offset, 0);
    EXPECT_EQ(c->count, 0);
    // The start at 0 lies before data_offset, so the difference is cut to 0 instead of going
    // negative.
    EXPECT_EQ(c->back_count, 0);
    EXPECT_EQ(cue_ready(c), 1);
}

// Any nonzero back flag asks for a back buffer, however large: values past
// the 32-bit range keep their sign instead of wrapping (2^32 would wrap to 0).
TEST_F(Preload, AHugeBackFlagStaysNonzero) {
    write_f();
    // A back flag as sent and the 32-bit value the cue must hold: too large goes to the nearest
    // limit, NaN to 0, and -2.9 loses its fraction.
    struct flag_case {
        float value;
        int32_t back_flag;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const flag_case cases[] = {
        {4294967296.0f, INT32_MAX}, {-1e20f, INT32_MIN}, {inf, INT32_MAX},
        {-inf, INT32_MIN}, {std::numeric_limits<float>::quiet_NaN(), 0}, {-2.9f, -2},
    };
    int32_t number = 2;
    void *x = make();
    for (const flag_case &k : cases) {
        SCOPED_TRACE(k.value);
        send(x, "preload", {L(number), S("f.aiff"), F(100), F(300), F(k.value)});
        ASSERT_TRUE(sync());
        // Each value gets a cue number of its own, so that a back buffer from an earlier row
        // cannot pass for this one's.
        cue_record *c = find_cue(x, number++);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->back_flag, k.back_flag);
        EXPECT_EQ(c->back_buffer != nullptr, k.back_flag != 0);
        EXPECT_EQ(c->back_count, k.back_flag != 0 ? 454 : 0);
        expect_cue_bytes(c, bytes_of("f.aiff"));
    }
}

// The largest buffer argument gives the largest multiple of 20160 that a
// 32-bit size holds; every region still fits it, and the reads fill only
// what the counts say.
TEST_F(Preload, TheLargestBufferHoldsEveryRegionWhole) {
    write_f();
    void *x = make("", INT32_MAX);
    // 20160 x 106522 = 2147483520, which is 127 below INT32_MAX; one more step would overflow.
    ASSERT_EQ(static_cast<cuedex *>(x)->buffer_size, 2147483520);
    send(x, "open", {S("f.aiff")});
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
    send(x, "preload", {L(3), S("f.aiff"), F(100), F(0), L(1)});
    ASSERT_TRUE(sync());
    // The cue that the open fills holds the whole sound, 800 bytes, however large the buffer.
    EXPECT_EQ(static_cast<cuedex *>(x)->first_cue.count, 800);
    const struct {
        int32_t number, count, back_count;
    } expected[] = {{2, 400, 454}, {3, 600, 146}};
    for (const auto &k : expected) {
        cue_record *c = find_cue(x, k.number);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->buffer_size, 2147483520);
        EXPECT_EQ(c->back_size, 2147483520);
        EXPECT_EQ(c->count, k.count);
        EXPECT_EQ(c->back_count, k.back_count);
        expect_cue_bytes(c, bytes_of("f.aiff"));
    }
    rt::free_object(x);
    ASSERT_TRUE(sync());
    expect_memory_as_before();
}

// A small buffer cuts the region to whole frames: 11 channels of 2 bytes
// are 22-byte frames, of which 20160 bytes hold 916 (8 bytes to spare).
TEST_F(Preload, ALongRegionIsCutToWholeFramesOfTheBuffer) {
    write("wide.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 11, 2000, 5000);
    void *x = make("", 20160);
    send(x, "preload", {L(2), S("wide.aiff"), F(100), F(0), L(1)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->buffer_size, 20160);
    // From frame 200 the file still has 4800 frames, 105600 bytes, so the buffer sets the limit:
    // 916 x 22 = 20152.
    EXPECT_EQ(c->count, 916 * 22);
    // 100 ms at 2000 Hz is frame 200, at 22 bytes a frame.
    EXPECT_EQ(c->start_offset, 200 * 22);
    // SF x FS - data_offset, which fits the buffer.
    EXPECT_EQ(c->back_count, 200 * 22 - c->file->data_offset);
    expect_cue_bytes(c, bytes_of("wide.aiff"));
}

}  // namespace
}  // namespace cuetest
