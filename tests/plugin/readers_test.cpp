// The header readers, on files written by libsndfile and Sound Designer II
// files built with their resource forks.
#include <unistd.h>
#include <sndfile.h>

#include <climits>

#include "core/release.h"
#include "host/resources.h"
#include "soundfile/file_table.h"
#include "soundfile/reader_checks.h"
#include "soundfile/readers.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;
using fixtures::bytes;

// Calls the readers directly on bare entries, without the file table of an object. Such entries
// belong to no cuedex, so the fixture owns them and must release them itself.
class Readers : public PluginTest {
protected:
    void SetUp() override {
        // The base goes first because it starts the runtime and puts the folder on the search
        // path. After that the folder can be turned into the number that the readers take as a
        // path.
        PluginTest::SetUp();
        path_ = rt::path_of_folder(folder_.str());
    }

    // A fresh zero-filled entry, as "sfilenew" hands one to a reader.
    file_entry *fresh() {
        auto *e = reinterpret_cast<file_entry *>(getbytes(sizeof(file_entry)));
        std::memset(e, 0, sizeof *e);
        // Recorded before any reader sees it, so the entry is released even when the reader fails
        // or an assertion ends the test early.
        entries_.push_back(e);
        return e;
    }

    void TearDown() override {
        // Must come before the base TearDown, which expects the memory pools back at their old
        // level and no file open. Entries whose reader failed pass through here too, with a null
        // async_file.
        for (file_entry *e : entries_) release_entry(e);
        PluginTest::TearDown();
    }

    int32_t path_ = 0;
    std::vector<file_entry *> entries_;
};

TEST_F(Readers, StandardFilesFillTheEntryFromTheHostRecord) {
    struct row {
        const char *name;
        int sf_format;
        uint32_t type;
        int channels, rate, sample_size;
        int64_t frames;
        uint32_t format;
        int32_t extra_info;
    };
    // Integer samples have the format NONE whatever their byte order or sign; those are told apart
    // by extra_info alone. So sowt.aifc differs from s16.aiff in the little-endian flag, and the
    // 8-bit WAVE file carries the unsigned flag as well.
    const row rows[] = {
        {"s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, fourcc("AIFF"), 2, 44100, 2, 1000, fourcc("NONE"), 0},
        {"s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, fourcc("AIFF"), 3, 22050, 3, 77, fourcc("NONE"), 0},
        {"f32.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, fourcc("AIFF"), 1, 96000, 4, 9, fourcc("fl32"), 0},
        {"sowt.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, fourcc("AIFF"), 2, 1000, 2, 10,
         fourcc("NONE"), SOUND_LITTLE_ENDIAN},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, fourcc("WAVE"), 1, 8000, 1, 11,
         fourcc("NONE"), SOUND_LITTLE_ENDIAN | SOUND_UNSIGNED},
        {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, fourcc("WAVE"), 2, 48000, 4, 5, fourcc("fl32"),
         SOUND_LITTLE_ENDIAN},
        {"mu.au", SF_FORMAT_AU | SF_FORMAT_ULAW, fourcc("ULAW"), 1, 8000, 1, 300, fourcc("ulaw"), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sound(r.name, r.sf_format, r.channels, r.rate, r.frames);
        file_entry *e = fresh();
        ASSERT_EQ(open_standard_file(e, gensym(r.name), path_, r.type), 0);
        EXPECT_EQ(e->name, gensym(r.name));
        EXPECT_EQ(e->channels, r.channels);
        EXPECT_EQ(e->sample_size, r.sample_size);
        // The size counts sample bytes only, without the header: s24.aiff has 77 frames of 3
        // channels at 3 bytes, which is 693.
        EXPECT_EQ(e->data_size, r.frames * r.channels * r.sample_size);
        EXPECT_EQ(e->frames, r.frames);
        EXPECT_EQ(e->sample_rate, static_cast<double>(r.rate));
        EXPECT_EQ(e->format, r.format);
        EXPECT_EQ(e->extra_info, r.extra_info);
        EXPECT_GT(e->data_offset, 0);
        EXPECT_EQ(e->is_open, 1);
        // The entry counts as open while refnum is still 0, since the file is held through
        // async_file alone.
        EXPECT_EQ(e->refnum, 0);
        EXPECT_EQ(e->busy, 0);
        EXPECT_EQ(e->next, nullptr);
        EXPECT_NE(e->async_file, nullptr);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Readers, AStandardFileTheHostCannotReadReportsTheHostError) {
    fixtures::write_file(folder_ / "junk.wav", bytes(100, 0xEE));
    file_entry *e = fresh();
    const int32_t err = open_standard_file(e, gensym("junk.wav"), path_, fourcc("WAVE"));
    // The exact code is left to the host, so only its range is checked: negative and within 16
    // bits. The console line must then show the very number that was returned.
    EXPECT_LT(err, 0);
    EXPECT_GE(err, INT16_MIN);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: error opening junk.wav, err " + std::to_string(err)});
    // A failed open leaves no handle in the entry, which the release in TearDown relies on.
    EXPECT_EQ(e->async_file, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
}

TEST(ReaderChecks, OnlyLayoutsThatNothingLaterCanOverflowAreSound) {
    struct row {
        int32_t sample_size, channels, rate, offset, size;
        bool sound;
    };
    // The limits are tested on both sides. A frame of 65536 times 32768 bytes is 2147483648, one
    // more than an int32_t holds, while 65536 times 32767 is 2147418112 and fits. In the same way
    // offset 1 plus INT32_MAX goes over and offset 0 plus INT32_MAX does not. An empty data part
    // is sound, and so is one smaller than a single frame.
    const row rows[] = {
        {2, 1, 1000, 54, 800, true},
        {1, 1, 1, 0, 0, true},
        {0, 2, 1000, 0, 800, false},          // frame of 0 bytes
        {2, 0, 1000, 0, 800, false},
        {-2, -1, 1000, 0, 800, false},        // a positive product of negatives
        {2, 1, 0, 0, 800, false},             // no rate
        {2, 1, -44100, 0, 800, false},
        {2, 1, 1000, -1, 800, false},
        {2, 1, 1000, 0, -800, false},
        {65536, 32768, 1000, 0, 800, false},  // frame size past 32 bits
        {65536, 32767, 1000, 0, 800, true},
        {2, 1, 1000, 1, INT32_MAX, false},    // data ends past 2^31
        {2, 1, 1000, 0, INT32_MAX, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(reader_checks::layout_is_sound(r.sample_size, r.channels, r.rate, r.offset, r.size), r.sound)
            << r.sample_size << " " << r.channels << " " << r.rate << " " << r.offset << " " << r.size;
}

TEST_F(Readers, Sd2FilesTakeTheirFormatFromTheResources) {
    struct row {
        const char *name;
        const char *sample_size, *rate, *channels;
        size_t data_bytes;
        // The rate is given as text in the resource and loses its fraction on reading, so 44100.5
        // is expected as 44100.
        int32_t want_rate, want_frames;
        fixtures::fork_place place;
    };
    // Frames are the data bytes divided by sample size times channels: 800 / (2 * 2) = 200 for
    // plain.sd2 and 10 / (2 * 1) = 5 for frac.sd2. Each place where a fork can be kept beside the
    // file is used at least once.
    const row rows[] = {
        {"plain.sd2", "2", "1000", "2", 800, 1000, 200, fixtures::fork_place::bare_dot_underscore},
        {"frac.sd2", "2", "44100.5", "1", 10, 44100, 5, fixtures::fork_place::apple_double},
        // 61 bytes of 6-byte frames: the division truncates.
        {"pad.sd2", "3", "44100.000000", "2", 61, 44100, 10, fixtures::fork_place::apple_double_folder},
        {"empty.sd2", "2", "1000", "1", 0, 1000, 0, fixtures::fork_place::bare_dot_underscore},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fixtures::write_sd2_by_hand(folder_ / r.name, bytes(r.data_bytes, 0x42), r.sample_size, r.rate,
                                    r.channels, r.place);
        // Opening a resource fork makes it the current resource file for the whole process, so the
        // reader has to put the former one back. The value is noted here and compared after the
        // call.
        const int16_t resfile = CurResFile();
        // Entries stay open until TearDown, so the open file count at the end of each pass grows
        // by one per row: one handle for each entry.
        file_entry *e = fresh();
        ASSERT_EQ(open_sd2_file(e, gensym(r.name), path_), 0);
        EXPECT_EQ(CurResFile(), resfile);
        EXPECT_EQ(e->name, gensym(r.name));
        EXPECT_EQ(e->sample_size, std::atoi(r.sample_size));
        EXPECT_EQ(e->channels, std::atoi(r.channels));
        EXPECT_EQ(e->sample_rate, static_cast<double>(r.want_rate));
        // The samples start at the first byte of the data fork, since the format is kept in the
        // resources and there is no header to skip.
        EXPECT_EQ(e->data_offset, 0);
        // The size keeps a trailing partial frame: pad.sd2 reports all 61 bytes although its 10
        // frames cover only 60.
        EXPECT_EQ(e->data_size, static_cast<int32_t>(r.data_bytes));
        EXPECT_EQ(e->frames, r.want_frames);
        EXPECT_EQ(e->format, fourcc("NONE"));
        EXPECT_EQ(e->extra_info, 0);
        EXPECT_EQ(e->is_open, 1);
        EXPECT_EQ(e->refnum, 0);
        EXPECT_NE(e->async_file, nullptr);
        // Only the asynchronous handle stays open: the forks are closed.
        EXPECT_EQ(rt::open_file_count(), static_cast<int>(entries_.size()));
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Readers, Sd2FilesLibsndfileWritesAreRead) {
    fixtures::written_sound w = fixtures::write_sd2(folder_ / "lib.sd2", 2, 22050, 300);
    // Not every libsndfile can write this format, and that is no failure of the reader; the files
    // built by hand cover it in any case.
    if (!w.ok) GTEST_SKIP() << "libsndfile cannot write SD2 here: " << w.error;
    // Goes through sfilenew with path 0 and the whole type table, so finding the file and telling
    // its kind are tested along with the reading.
    file_entry *f = sfilenew(make(), gensym("lib.sd2"), 0, cuedex_type_count, cuedex_types);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->channels, 2);
    EXPECT_EQ(f->sample_size, 2);
    EXPECT_EQ(f->sample_rate, 22050.0);
    EXPECT_EQ(f->frames, 300);
    EXPECT_EQ(f->format, fourcc("NONE"));
}

TEST_F(Readers, Sd2FilesWithoutAUsableFormatAreRefusedAndLeaveNothingOpen) {
    using fixtures::resource;
    // The space at the end belongs to the type, which is always four characters long.
    const uint32_t str = fixtures::four("STR ");
    // The text is stored as a Pascal string, with its length in the first byte. The row short.sd2
    // spells out its bytes instead, so that this length can be wrong.
    auto text = [](const char *s) { return fixtures::pascal_string(s); };
    struct row {
        const char *name;
        std::vector<resource> resources;
        const char *why;  // what the reader says is wrong, before its general line
    };
    // In wide.sd2 the frame size would be 2 to the power 32, which wraps to 0 in 32 bits, but the
    // channel limit answers first. In many.sd2 a frame of 65534 bytes would pass as a layout, so
    // only the channel limit refuses it. In slow.sd2 the rate 0.5 is cut to 0. In short.sd2 the
    // lengths 5, 9 and 200 are reduced to the bytes present, giving 2, 0.5 and 1, and so again 0
    // Hz.
    const row rows[] = {
        {"no1000.sd2", {{str, 1001, text("1000")}, {str, 1002, text("1")}}, "no sample size resource (STR 1000)"},
        {"no1001.sd2", {{str, 1000, text("2")}, {str, 1002, text("1")}}, "no sample rate resource (STR 1001) that reads as a number"},
        {"no1002.sd2", {{str, 1000, text("2")}, {str, 1001, text("1000")}}, "no channel count resource (STR 1002)"},
        {"nan.sd2", {{str, 1000, text("2")}, {str, 1001, text("fast")}, {str, 1002, text("1")}}, "no sample rate resource (STR 1001) that reads as a number"},
        {"blank.sd2", {{str, 1000, text("2")}, {str, 1001, text("")}, {str, 1002, text("1")}}, "no sample rate resource (STR 1001) that reads as a number"},
        {"huge.sd2", {{str, 1000, text("2")}, {str, 1001, text("1e300")}, {str, 1002, text("1")}}, "no sample rate resource (STR 1001) that reads as a number"},
        {"zero.sd2", {{str, 1000, text("0")}, {str, 1001, text("1000")}, {str, 1002, text("2")}}, "0-byte samples, 2 channels at 1000 Hz cannot be read"},
        {"nochan.sd2", {{str, 1000, text("2")}, {str, 1001, text("1000")}, {str, 1002, text("0")}}, "2-byte samples, 0 channels at 1000 Hz cannot be read"},
        {"neg.sd2", {{str, 1000, text("-2")}, {str, 1001, text("1000")}, {str, 1002, text("-1")}}, "-2-byte samples, -1 channels at 1000 Hz cannot be read"},
        {"wide.sd2", {{str, 1000, text("65536")}, {str, 1001, text("1000")}, {str, 1002, text("65536")}}, "65536 channels, more than the 1024 a sound file may have"},
        {"slow.sd2", {{str, 1000, text("2")}, {str, 1001, text("0.5")}, {str, 1002, text("1")}}, "2-byte samples, 1 channels at 0 Hz cannot be read"},
        // A length byte that claims more than the resource holds: only the
        // resource's own bytes are read ("4" of "44100"), never what lies
        // after it.
        {"many.sd2", {{str, 1000, text("2")}, {str, 1001, text("1000")}, {str, 1002, text("32767")}}, "32767 channels, more than the 1024 a sound file may have"},
        {"short.sd2", {{str, 1000, {5, '2'}}, {str, 1001, {9, '0', '.', '5'}}, {str, 1002, {200, '1'}}}, "2-byte samples, 1 channels at 0 Hz cannot be read"},
    };
    cuedex *x = make();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Console lines pile up over the passes, and the comparison below is with the full list.
        console_.clear();
        // The data fork is present and not empty, so the resources are the only reason left for a
        // refusal.
        fixtures::write_file(folder_ / r.name, bytes(40, 1));
        fixtures::write_fork(folder_ / r.name, fixtures::build_resource_fork(r.resources),
                             fixtures::fork_place::bare_dot_underscore);
        const int16_t resfile = CurResFile();
        // Only the Sound Designer II row of the type table is passed, so no other reader gets a
        // chance at the file.
        EXPECT_EQ(sfilenew(x, gensym(r.name), path_, 1, &cuedex_types[1]), nullptr);
        // The current resource file has to be restored on the refusing paths as well, not only
        // after a successful read.
        EXPECT_EQ(CurResFile(), resfile);
        // The lines run from the inside out: the exact reason, then the reader's general line,
        // then the one from sfilenew.
        EXPECT_EQ(lines(), (std::vector<std::string>{std::string("error: ") + r.name + ": " + r.why,
                                                     "error: problem with SD II file",
                                                     std::string("error: cuedex~: can't open sd2 file ") + r.name}));
        EXPECT_EQ(rt::open_file_count(), 0);
        // The object is shared by all rows, so an entry linked in by a failed open would show up
        // here.
        EXPECT_EQ(x->files, nullptr);
    }
}

// Found by name, without a Finder type: a fork with any of the three format
// resources makes the file a Sound Designer II file, so what is missing is
// said, never "can't find file".
TEST_F(Readers, AnSd2FileLackingAResourceIsFoundAndSaysWhatIsMissing) {
    using fixtures::resource;
    const uint32_t str = fixtures::four("STR ");
    auto text = [](const char *s) { return fixtures::pascal_string(s); };
    struct row {
        const char *name;
        std::vector<resource> resources;
        const char *why;
    };
    // One of the three resources is enough for the file to be recognised. lack1002.sd2 has only
    // STR 1000, so rate and channel count are both missing; the line names the channel count, so
    // that one is checked before the rate.
    const row rows[] = {
        {"lack1000.sd2", {{str, 1001, text("1000")}, {str, 1002, text("1")}}, "no sample size resource (STR 1000)"},
        {"lack1001.sd2", {{str, 1000, text("2")}, {str, 1002, text("1")}}, "no sample rate resource (STR 1001) that reads as a number"},
        {"lack1002.sd2", {{str, 1000, text("2")}}, "no channel count resource (STR 1002)"},
    };
    cuedex *x = make();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        console_.clear();
        fixtures::write_file(folder_ / r.name, bytes(40, 1));
        fixtures::write_fork(folder_ / r.name, fixtures::build_resource_fork(r.resources),
                             fixtures::fork_place::bare_dot_underscore);
        rt::add_search_folder(folder_.str());
        EXPECT_EQ(sfilenew(x, gensym(r.name), 0, cuedex_type_count, cuedex_types), nullptr);
        EXPECT_EQ(lines(), (std::vector<std::string>{std::string("error: ") + r.name + ": " + r.why,
                                                     "error: problem with SD II file",
                                                     std::string("error: cuedex~: can't open sd2 file ") + r.name}));
        EXPECT_EQ(rt::open_file_count(), 0);
    }
    // A fork with none of them is no sound file of any kind.
    console_.clear();
    // The resource has the right type but the id 999, which is none of the three, so the type
    // alone must not make this a sound file.
    fixtures::write_file(folder_ / "other.sd2", bytes(40, 1));
    fixtures::write_fork(folder_ / "other.sd2", fixtures::build_resource_fork({{str, 999, text("2")}}),
                         fixtures::fork_place::bare_dot_underscore);
    EXPECT_EQ(sfilenew(x, gensym("other.sd2"), 0, cuedex_type_count, cuedex_types), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: cuedex~: can't find file other.sd2"}));
    rt::clear_search_path();
}

// A data fork of more than 2 GiB (sparse) does not fit the record: refused
// with the host's code, as a WAVE file that size is, never opened as empty.
TEST_F(Readers, AnSd2DataForkOverTwoGibIsRefused) {
    fixtures::write_sd2_by_hand(folder_ / "big.sd2", bytes(40, 1), "2", "44100", "1");
    // The file grows to 2147483650 bytes without the space being written. Kept in a signed 32-bit
    // field, that size would turn negative. The shift is done on off_t because 1 << 31 does not
    // fit in an int.
    ASSERT_EQ(::truncate((folder_ / "big.sd2").c_str(), (off_t(1) << 31) + 2), 0);
    cuedex *x = make();
    EXPECT_EQ(sfilenew(x, gensym("big.sd2"), path_, 1, &cuedex_types[1]), nullptr);
    // The reader's general line about the SD II file is absent: the refusal comes from opening the
    // data fork and not from the format.
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: error opening big.sd2, err -4",
                                                 "error: cuedex~: can't open sd2 file big.sd2"}));
    EXPECT_EQ(rt::open_file_count(), 0);
    EXPECT_EQ(x->files, nullptr);
    // Just under the limit it opens.
    console_.clear();
    // 2147483646 bytes is the largest even size that an int32_t holds, so with 2-byte mono frames
    // it divides into 1073741823 frames with nothing left over.
    ASSERT_EQ(::truncate((folder_ / "big.sd2").c_str(), (off_t(1) << 31) - 2), 0);
    file_entry *e = sfilenew(x, gensym("big.sd2"), path_, 1, &cuedex_types[1]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data_size, INT32_MAX - 1);
    EXPECT_EQ(e->frames, (INT32_MAX - 1) / 2);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Readers, Sd2FilesWhoseForksCannotBeOpened) {
    cuedex *x = make();
    const int16_t resfile = CurResFile();

    // No data fork: the host's error.
    EXPECT_EQ(sfilenew(x, gensym("gone%s.sd2"), path_, 1, &cuedex_types[1]), nullptr);
    // The code -43 is the Mac's "file not found". The %s in the name has to appear unchanged in
    // both lines.
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: error opening gone%s.sd2, err -43",
                                                 "error: cuedex~: can't open sd2 file gone%s.sd2"}));

    // No resource fork.
    console_.clear();
    fixtures::write_file(folder_ / "bare.sd2", bytes(40, 1));
    // The reader is called directly here, so the console holds only its own line and not the one
    // that sfilenew adds.
    file_entry *e = fresh();
    EXPECT_EQ(open_sd2_file(e, gensym("bare.sd2"), path_), -1);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: problem with SD II file"});
    EXPECT_EQ(CurResFile(), resfile);
    // The data fork of this file exists, so whatever was opened before the resource fork proved to
    // be missing has to be closed again.
    EXPECT_EQ(rt::open_file_count(), 0);
    EXPECT_EQ(e->async_file, nullptr);

    // A name that does not fit the name buffer is never cut short.
    console_.clear();
    // 256 characters are one more than the length byte of a Pascal string can count.
    const std::string long_name(256, 's');
    // No file of this name was written, yet the answer is -50 and not -43: the length is refused
    // before the file is looked for. The console line still shows the name in full.
    EXPECT_EQ(open_sd2_file(fresh(), gensym(long_name.c_str()), path_), HOST_PARAM_ERR);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: error opening " + long_name + ", err -50"});
    EXPECT_EQ(CurResFile(), resfile);
}

}  // namespace
