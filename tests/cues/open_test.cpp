// "open": the current file and the first cue.
#include <optional>

#include "cues/open.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

class Open : public CueTest {};

// The ASSERT here ends only this helper, not the calling test. end_position is checked against the
// whole data size even when count is smaller: wide.aiff in a 20160-byte buffer has count 20152 but
// end_position 22000.
void expect_first_cue_holds(void *xv, const fixtures::bytes &file, int32_t count) {
    auto *x = static_cast<cuedex *>(xv);
    ASSERT_NE(x->current, nullptr);
    EXPECT_EQ(x->first_cue.file, x->current);
    EXPECT_EQ(x->first_cue.count, count);
    EXPECT_EQ(x->first_cue.end_position, x->current->data_size);
    EXPECT_EQ(block_bytes(x->first_cue.buffer, count),
              file_bytes(file, x->current->data_offset, count));
}

// A fresh object is made for each case because the buffer size is given at creation, and it is
// freed before the next one.
TEST_F(Open, TheFirstCueHoldsTheBeginningOfTheFileCutToWholeFrames) {
    write_f();
    // 11 channels of 2 bytes: 22-byte frames, 20160 / 22 = 916 frames.
    write("wide.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 11, 1000, 1000);
    struct open_case {
        const char *file;
        // With 0 the object picks its own size, which has to be at least 22000 bytes for the last
        // case to hold all 1000 frames of 22 bytes.
        int32_t buffer_arg;
        int32_t count;
    };
    const open_case cases[] = {
        {"f.aiff", 0, 800},            // shorter than the buffer: all of it
        {"f.aiff", 20160, 800},
        {"wide.aiff", 20160, 916 * 22},  // longer: 8 bytes of the buffer unused
        {"wide.aiff", 0, 22000},
    };
    for (const open_case &k : cases) {
        SCOPED_TRACE(std::string(k.file) + " " + std::to_string(k.buffer_arg));
        void *x = make("", k.buffer_arg);
        send(x, "open", {S(k.file)});
        expect_first_cue_holds(x, bytes_of(k.file), k.count);
        EXPECT_EQ(static_cast<cuedex *>(x)->first_cue.start_offset, 0);
        rt::free_object(x);
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(Open, ReopeningTheCurrentFileReusesItsEntryAndReadsItAgain) {
    write_f();
    void *x = make();
    send(x, "open", {S("f.aiff")});
    file_entry *f = static_cast<cuedex *>(x)->current;
    // Wiping all 800 bytes forces the second "open" to read again; otherwise the bytes left by the
    // first one would satisfy the comparison below.
    std::memset(static_cast<cuedex *>(x)->first_cue.buffer, 0, 800);
    send(x, "open", {S("f.aiff")});
    // The same pointer, one table entry and one open file together show that no second handle was
    // opened for the name.
    EXPECT_EQ(static_cast<cuedex *>(x)->current, f);
    EXPECT_EQ(f->is_open, 1);
    EXPECT_EQ(table_length(x), 1);
    EXPECT_EQ(rt::open_file_count(), 1);
    expect_first_cue_holds(x, bytes_of("f.aiff"), 800);
}

TEST_F(Open, TheOldCurrentFileIsClosedUnlessACueUsesIt) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 100);
    write("h.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 4000, 100);
    void *x = make();
    send(x, "open", {S("f.aiff")});
    // Cue 2 becomes a second user of the f.aiff entry, so the entry must outlive its time as
    // current file.
    send(x, "preload", {L(2), S("f.aiff")});
    ASSERT_TRUE(sync());
    send(x, "open", {S("g.wav")});
    EXPECT_NE(find_entry(x, "f.aiff"), nullptr);  // cue 2 keeps it
    // 100 frames of 2 channels at 2 bytes each give 400 bytes.
    expect_first_cue_holds(x, bytes_of("g.wav"), 400);
    send(x, "open", {S("h.au")});
    EXPECT_EQ(find_entry(x, "g.wav"), nullptr);
    // What remains is f.aiff, held by cue 2, and h.au, the current file; g.wav had no other user.
    EXPECT_EQ(table_length(x), 2);
    expect_first_cue_holds(x, bytes_of("h.au"), 200);
    // A file that cues already use is shared, not opened again.
    send(x, "open", {S("f.aiff")});
    EXPECT_EQ(static_cast<cuedex *>(x)->current, find_cue(x, 2)->file);
    // h.au went as soon as it stopped being current, which leaves one entry shared by the current
    // file and cue 2.
    EXPECT_EQ(table_length(x), 1);
    EXPECT_EQ(rt::open_file_count(), 1);
}

TEST_F(Open, TheDialogChoosesTheFileAndACancelChangesNothing) {
    write_f();
    void *x = make();
    // The answer has to be queued before "open" is sent without a name, since that message is what
    // asks the dialog.
    rt::queue_dialog_answer("f.aiff");
    send(x, "open");
    ASSERT_NE(static_cast<cuedex *>(x)->current, nullptr);
    expect_first_cue_holds(x, bytes_of("f.aiff"), 800);
    EXPECT_STREQ(static_cast<cuedex *>(x)->current->name->s_name, "f.aiff");

    file_entry *f = static_cast<cuedex *>(x)->current;
    // An empty optional stands for the cancelled dialog; the pointer saved above shows that the
    // current file was not replaced.
    rt::queue_dialog_answer(std::nullopt);
    send(x, "open");
    EXPECT_EQ(static_cast<cuedex *>(x)->current, f);
    expect_first_cue_holds(x, bytes_of("f.aiff"), 800);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Open, AFileThatCannotBeOpenedChangesNothing) {
    write_f();
    // This file exists but holds 64 equal bytes and no sound header, and it is expected to give
    // the same message as a name that isn't there.
    fixtures::write_file(*folder_ / "noise.wav", fixtures::bytes(64, 0x5a));
    void *x = make();
    send(x, "open", {S("f.aiff")});
    file_entry *f = static_cast<cuedex *>(x)->current;
    const int32_t count = static_cast<cuedex *>(x)->first_cue.count;
    clear_lines();
    send(x, "open", {S("missing.aiff")});
    send(x, "open", {S("noise.wav")});
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: cuedex~: can't find file missing.aiff",
                                                 "error: cuedex~: can't find file noise.wav"}));
    EXPECT_EQ(static_cast<cuedex *>(x)->current, f);
    EXPECT_EQ(static_cast<cuedex *>(x)->first_cue.file, f);
    EXPECT_EQ(static_cast<cuedex *>(x)->first_cue.count, count);
    EXPECT_EQ(table_length(x), 1);
}

// The read of the first cue fails when the file has shrunk since its entry
// was made: the first cue must then claim no bytes, not the bytes of the
// file it held before.
TEST_F(Open, AFailedReadOfTheFirstCueLeavesItEmptyAndSaysSo) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 1000);
    void *x = make();
    send(x, "preload", {L(2), S("f.aiff")});  // keeps f.aiff's entry in the table
    ASSERT_TRUE(sync());
    // The first cue now holds 4000 bytes of g.wav, so a count left over from it would show up
    // after the failed read.
    send(x, "open", {S("g.wav")});
    // The shrinking must come after the preload: the entry in the table still says 800 bytes of
    // data while the file on disk has only 100 in all.
    std::filesystem::resize_file(*folder_ / "f.aiff", 100);
    clear_lines();
    send(x, "open", {S("f.aiff")});
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: disk error -39 on open of f.aiff"});
    auto *o = static_cast<cuedex *>(x);
    ASSERT_NE(o->current, nullptr);
    // Unlike a file that can't be opened, one whose read fails still becomes current, and g.wav is
    // let go.
    EXPECT_EQ(o->current, find_entry(x, "f.aiff"));
    EXPECT_EQ(o->first_cue.file, o->current);
    EXPECT_EQ(o->first_cue.count, 0);
    // The end comes from the entry's recorded data size, not from what could be read.
    EXPECT_EQ(o->first_cue.end_position, 800);
    EXPECT_EQ(find_entry(x, "g.wav"), nullptr);
}

// Entries that the readers would refuse, put into the table by hand so that
// the file table hands them out by name.
class OpenOddEntries : public Open {
protected:
    file_entry *add_entry(void *x, const char *name, int32_t sample_size, int32_t channels) {
        // The block comes from the plug-in's own allocator because the code under test is what
        // releases the entry.
        auto *e = reinterpret_cast<file_entry *>(getbytes(sizeof(file_entry)));
        std::memset(e, 0, sizeof *e);
        e->name = gensym(name);
        e->sample_size = sample_size;
        e->channels = channels;
        e->frames = 10;
        e->data_size = 20;
        e->sample_rate = 1000;
        e->is_open = 1;
        e->next = static_cast<cuedex *>(x)->files;
        static_cast<cuedex *>(x)->files = e;
        return e;
    }
};

// Frame size is sample size times channels: 0 * 1 gives 0 and 2 * -1 gives -2, and both must be
// turned away before anything is divided into frames.
TEST_F(OpenOddEntries, AFileWithoutWholeFramesIsRefusedAndDropped) {
    write_f();
    void *x = make();
    send(x, "open", {S("f.aiff")});
    file_entry *f = static_cast<cuedex *>(x)->current;
    // Counted after f.aiff is open but before the odd entries are added, so an equal count later
    // means that both of their blocks were freed.
    const rt::pool_stats general = rt::general_memory();
    add_entry(x, "zero", 0, 1);
    add_entry(x, "negative", 2, -1);
    clear_lines();
    send(x, "open", {S("zero")});
    send(x, "open", {S("negative")});
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: cuedex~: zero: bad frame size 0",
                                                 "error: cuedex~: negative: bad frame size -2"}));
    EXPECT_EQ(static_cast<cuedex *>(x)->current, f);
    EXPECT_EQ(table_length(x), 1);
    EXPECT_EQ(rt::general_memory().blocks, general.blocks);
    expect_first_cue_holds(x, bytes_of("f.aiff"), 800);

    // The preload refuses such a file too, and takes its new cue back out.
    add_entry(x, "zero", 0, 1);
    clear_lines();
    send(x, "preload", {L(2), S("zero"), F(1)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: zero: bad frame size 0"});
    EXPECT_EQ(static_cast<cuedex *>(x)->cues, nullptr);
}

TEST_F(OpenOddEntries, NothingIsReadIntoAMissingFirstCueBuffer) {
    write_f();
    void *x = make();
    cue_record &first = static_cast<cuedex *>(x)->first_cue;
    // The pointer is kept so that it can be put back at the end; otherwise the object would no
    // longer own its block.
    char *buffer = first.buffer;
    first.buffer = nullptr;
    send(x, "open", {S("f.aiff")});
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(first.file, static_cast<cuedex *>(x)->current);
    // Without this check, the comparison above would also pass if both pointers were null.
    EXPECT_NE(first.file, nullptr);
    first.buffer = buffer;
}

}  // namespace
}  // namespace cuetest
