// The file table: "sfilenew", "unrefer", lookup and removal of one entry.
#include <sndfile.h>

#include <filesystem>

#include "core/pending_loads.h"
#include "core/release.h"
#include "soundfile/file_table.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;
namespace fs = std::filesystem;

// Gives each test one object and four small sound files, with a helper for each way into sfilenew:
// by name alone, or by name within a given folder.
class FileTable : public PluginTest {
protected:
    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called here by
        // hand.
        PluginTest::SetUp();
        sound("a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        sound("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        sound("c.au", SF_FORMAT_AU | SF_FORMAT_PCM_16);
        // Little-endian AIFF comes out as AIFF-C "sowt".
        sound("d.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE);
        x_ = make();
    }

    // Path 0 means no folder is given: the name is searched for, and the object's whole type list
    // goes with it.
    file_entry *find(const std::string &name) {
        return sfilenew(x_, gensym(name.c_str()), 0, cuedex_type_count, cuedex_types);
    }

    // A real path makes sfilenew open the name in that folder without a search, so the caller's
    // types decide which reader is used. An empty list goes in as count 0 with a null pointer.
    file_entry *at_path(const std::string &name, std::vector<uint32_t> types) {
        return sfilenew(x_, gensym(name.c_str()), rt::path_of_folder(folder_.str()),
                        static_cast<int32_t>(types.size()), types.empty() ? nullptr : types.data());
    }

    cuedex *x_ = nullptr;
};

TEST_F(FileTable, OneSharedEntryPerNameNewestAtTheHead) {
    file_entry *a = find("a.aiff");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, gensym("a.aiff"));
    EXPECT_EQ(x_->files, a);
    file_entry *b = find("b.wav");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(x_->files, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, nullptr);

    // Found again whatever path, count and list come with it.
    EXPECT_EQ(find("a.aiff"), a);
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 0, 0, nullptr), a);
    // The name alone decides a hit: path 77 belongs to no folder the test set up, yet the entry
    // comes back because the table is looked through before the other arguments matter.
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 77, 1, cuedex_types), a);
    EXPECT_EQ(table_length(x_), 2);
    EXPECT_EQ(lookup_file(x_, gensym("b.wav")), b);
    EXPECT_EQ(lookup_file(x_, gensym("zz.wav")), nullptr);
    // Five successful calls left two files open, so a hit does not open the file again.
    EXPECT_EQ(rt::open_file_count(), 2);
    EXPECT_TRUE(lines().empty());
}

TEST_F(FileTable, NoTypesWithoutAPathGiveNullSilently) {
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 0, 0, cuedex_types), nullptr);
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 0, -3, cuedex_types), nullptr);
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 0, 7, nullptr), nullptr);
    // Only the low 16 bits of the path count.
    EXPECT_EQ(sfilenew(x_, gensym("a.aiff"), 0x10000, 0, nullptr), nullptr);
    EXPECT_EQ(x_->files, nullptr);
    EXPECT_TRUE(lines().empty());
}

TEST_F(FileTable, EachTypeGoesToItsReader) {
    struct row {
        const char *file;
        uint32_t type;
        uint32_t format;
    };
    const row rows[] = {
        {"a.aiff", fourcc("AIFF"), fourcc("NONE")},
        {"d.aifc", fourcc("AIFC"), fourcc("NONE")},
        {"b.wav", fourcc("WAVE"), fourcc("NONE")},
        {"b.wav", fourcc(".WAV"), fourcc("NONE")},
        {"c.au", fourcc("NxTS"), fourcc("NONE")},
        {"c.au", fourcc("ULAW"), fourcc("NONE")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        file_entry *f = at_path(r.file, {r.type});
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->channels, 1);
        EXPECT_EQ(f->sample_size, 2);
        EXPECT_EQ(f->frames, 400);
        // 400 frames of one 2-byte channel make 800 bytes.
        EXPECT_EQ(f->data_size, 800);
        EXPECT_EQ(f->sample_rate, 1000.0);
        EXPECT_EQ(f->format, r.format);
        EXPECT_EQ(f->is_open, 1);
        EXPECT_EQ(f->refnum, 0);
        EXPECT_EQ(f->reserved, 0);
        EXPECT_NE(f->async_file, nullptr);
        // The table is keyed by name, and b.wav and c.au each have two rows. Were the entry left
        // in, the second row would get the first row's entry back and its own type would never
        // reach a reader.
        EXPECT_TRUE(remove_entry(x_, f));
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(FileTable, FailuresPrintTheTableMessageAndLeaveNothing) {
    fixtures::write_file(folder_ / "junk.aiff", fixtures::bytes(64, 0x11));
    struct row {
        std::string name;
        std::vector<uint32_t> types;  // with a path; none: searched for
        bool searched;
        std::vector<std::string> lines;  // exact, or a prefix ending in '*'
    };
    // With a path, the type is taken only from a list of exactly one. Two types, or none, give
    // "unrecognized file type" even for a.aiff, which is a good file. A failed reader prints two
    // lines, its own and then the table's. The names with percent signs must come out as plain
    // text.
    const row rows[] = {
        {"missing.aiff", {}, true, {"error: cuedex~: can't find file missing.aiff"}},
        {"50%s%n.aiff", {}, true, {"error: cuedex~: can't find file 50%s%n.aiff"}},
        {"junk.aiff", {fourcc("AIFF")}, false,
         {"error: error opening junk.aiff, err *", "error: cuedex~: can't open aiff file junk.aiff"}},
        {"junk.aiff", {fourcc("AIFC")}, false,
         {"error: error opening junk.aiff, err *", "error: cuedex~: can't open aiff file junk.aiff"}},
        {"junk.aiff", {fourcc("WAVE")}, false,
         {"error: error opening junk.aiff, err *", "error: cuedex~: can't open wave file junk.aiff"}},
        {"junk.aiff", {fourcc("NxTS")}, false,
         {"error: error opening junk.aiff, err *", "error: cuedex~: can't open NeXT/Sun file junk.aiff"}},
        {"a.aiff", {fourcc("WAVE")}, false,
         {"error: error opening a.aiff, err *", "error: cuedex~: can't open wave file a.aiff"}},
        // With a path the file is not searched for: the reader reports it.
        {"missing.aiff", {fourcc("AIFF")}, false,
         {"error: error opening missing.aiff, err -43", "error: cuedex~: can't open aiff file missing.aiff"}},
        {"a.aiff", {fourcc("AIFF"), fourcc("WAVE")}, false, {"error: cuedex~: unrecognized file type a.aiff"}},
        {"a.aiff", {fourcc("TEXT")}, false, {"error: cuedex~: unrecognized file type a.aiff"}},
        {"a.aiff", {}, false, {"error: cuedex~: unrecognized file type a.aiff"}},
        {"a%s.aiff", {0}, false, {"error: cuedex~: unrecognized file type a%s.aiff"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Lines pile up from row to row, so the console is emptied to let the count below cover
        // this row alone.
        console_.clear();
        file_entry *f = r.searched ? find(r.name) : at_path(r.name, r.types);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(x_->files, nullptr);
        const std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), r.lines.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string &want = r.lines[i];
            // A trailing star drops out and only the text before it is compared, which leaves the
            // reader's error number open where the row does not fix it.
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
            else
                EXPECT_EQ(got[i], want);
        }
        // A reader that fails must also close what it opened.
        EXPECT_EQ(rt::open_file_count(), 0);
    }
}

TEST_F(FileTable, ASearchedNameIsKeyedByTheNameAsFound) {
    // A name with a '/' is a path of its own; the name as found is the name
    // as given, so both spellings are different keys.
    const std::string full = (folder_ / "a.aiff").string();
    file_entry *by_path = find(full);
    ASSERT_NE(by_path, nullptr);
    EXPECT_EQ(by_path->name, gensym(full.c_str()));
    EXPECT_EQ(find(full), by_path);
    file_entry *by_name = find("a.aiff");
    ASSERT_NE(by_name, nullptr);
    // Both entries stand for the same file on disk; the table compares names, not files, so it is
    // opened twice.
    EXPECT_NE(by_name, by_path);
    EXPECT_EQ(table_length(x_), 2);
}

TEST_F(FileTable, NamesThatDoNotFitTheNameBufferAreRefusedNotCut) {
    // A path of exactly 255 characters is found; one of 256 is refused even
    // though the file is there.
    fs::path dir = folder_.path() / std::string(100, 'd');
    fs::create_directories(dir);
    const size_t base = dir.string().size() + 1;
    // Keeps the subtraction in name_of from wrapping below zero: with base at most 244, a total of
    // 255 still leaves at least 6 letters for the leaf.
    ASSERT_LT(base + 10, 255u);
    auto name_of = [&](size_t total) {
        // The total is base, which counts the slash, plus the letters plus the 5 characters of
        // ".aiff". With base 150 and total 255 that is 100 letters.
        std::string leaf(total - base - 5, 'f');
        return (dir / (leaf + ".aiff")).string();
    };
    const std::string fits = name_of(255), too_long = name_of(256);
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(too_long.size(), 256u);
    fs::copy_file(folder_ / "a.aiff", fits);
    fs::copy_file(folder_ / "a.aiff", too_long);

    file_entry *f = find(fits);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(find(too_long), nullptr);
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: can't find file " + too_long});

    // With a path the reader refuses it the same way.
    console_.clear();
    const std::string leaf = std::string(251, 'l') + ".aiff";
    ASSERT_EQ(leaf.size(), 256u);
    // The leaf is 251 + 5 = 256 characters and no such file exists, yet the error is -50 and not
    // the -43 a missing file gives: the length is refused before the file is looked for.
    EXPECT_EQ(sfilenew(x_, gensym(leaf.c_str()), rt::path_of_folder(dir.string()), 1, cuedex_types), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"error: error opening " + leaf + ", err -50",
                                                 "error: cuedex~: can't open aiff file " + leaf}));
    EXPECT_EQ(table_length(x_), 1);
}

TEST_F(FileTable, AFailedAllocationOfTheEntryIsReported) {
    rt::fault_alloc(1);
    EXPECT_EQ(find("a.aiff"), nullptr);
    // Turned off before the checks, so that what follows, teardown included, can allocate again.
    rt::fault_alloc_off();
    EXPECT_EQ(lines(), std::vector<std::string>{"error: cuedex~: out of memory opening a.aiff"});
    EXPECT_EQ(x_->files, nullptr);
}

TEST_F(FileTable, UnreferIgnoresWhatItCannotClose) {
    file_entry *a = find("a.aiff");
    file_entry *b = find("b.wav");
    cue_record *user = push_cue(x_, hand_cue(2, a));
    cue_record *other = push_cue(x_, hand_cue(3, a));

    unrefer(x_, nullptr, b);           // no cue
    unrefer(x_, user, nullptr);        // no file
    file_entry stranger{};
    unrefer(x_, user, &stranger);      // not in the table
    // The cue passed in does not count as a user, but cue 3 does, and one other user is enough to
    // keep the file.
    unrefer(x_, user, a);              // cue 3 still uses it
    EXPECT_EQ(table_length(x_), 2);

    x_->current = b;
    unrefer(x_, user, b);              // current, though no cue uses it
    EXPECT_EQ(lookup_file(x_, gensym("b.wav")), b);
    // Zero here means the refusals left no release noted for later; the calls were simply dropped,
    // unlike one made while loads are pending.
    EXPECT_EQ(book_release(a), 0);
    EXPECT_EQ(book_release(b), 0);
    (void)other;
}

TEST_F(FileTable, UnreferClosesAFileOnlyTheGivenCueUsesInOrOutOfTheList) {
    file_entry *a = find("a.aiff");
    file_entry *b = find("b.wav");
    file_entry *c = find("c.au");
    cue_record *in_list = push_cue(x_, hand_cue(2, a));
    // The cue is in the object's list and still points at the file, but as the cue passed in it
    // does not count, so the file is closed.
    unrefer(x_, in_list, a);
    EXPECT_EQ(lookup_file(x_, gensym("a.aiff")), nullptr);

    // Removed from the middle of the table.
    cue_record out_of_list{};
    // This cue lives on the stack and is never linked into the object's list; unrefer takes it all
    // the same.
    out_of_list.file = b;
    unrefer(x_, &out_of_list, b);
    EXPECT_EQ(x_->files, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(rt::open_file_count(), 1);
    // The entry it points at is gone, so the pointer is cleared before the object and its cues are
    // destroyed.
    in_list->file = nullptr;
}

TEST_F(FileTable, UnreferWithLoadsPendingIsPostponedAndTestsAnewLater) {
    file_entry *a = find("a.aiff");
    ASSERT_TRUE(book_add(a));
    cue_record staging{};
    // One load is pending from book_add, so the call closes nothing and only leaves RELEASE_WANTED
    // in the book; the entry stays in the table with its file open.
    unrefer(x_, &x_->first_cue, a);
    EXPECT_EQ(lookup_file(x_, gensym("a.aiff")), a);
    EXPECT_EQ(book_release(a), RELEASE_WANTED);
    EXPECT_EQ(a->is_open, 1);

    // The install made a cue use the file: the postponed "unrefer" keeps it.
    cue_record *user = push_cue(x_, hand_cue(2, a));
    while (book_pending(a) > 0) book_take(a);
    // The pending loads are taken and the note is cleared by hand, so the next unrefer is decided
    // by the cues alone.
    book_clear_release(a, RELEASE_WANTED);
    unrefer(x_, &staging, a);
    EXPECT_EQ(lookup_file(x_, gensym("a.aiff")), a);

    // Once nothing keeps it, the same call closes it.
    user->file = nullptr;
    // No cue points at the file now, it is not current and nothing is pending, so it closes.
    unrefer(x_, &staging, a);
    EXPECT_EQ(x_->files, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
}

TEST_F(FileTable, RemoveEntryFindsTheEntryByPointer) {
    file_entry *a = find("a.aiff");
    file_entry *b = find("b.wav");
    file_entry *c = find("c.au");
    file_entry stranger{};
    // A zeroed entry that is not in the table, and a null, are both turned down with false and
    // leave the table as it was.
    EXPECT_FALSE(remove_entry(x_, &stranger));
    EXPECT_FALSE(remove_entry(x_, nullptr));
    // The table runs c, b, a, newest first, so the removals take the middle, then the head, then
    // the last entry left; each time the links or the head must close over the gap.
    EXPECT_TRUE(remove_entry(x_, b));
    EXPECT_EQ(x_->files, c);
    EXPECT_EQ(c->next, a);
    EXPECT_TRUE(remove_entry(x_, c));
    EXPECT_EQ(x_->files, a);
    EXPECT_TRUE(remove_entry(x_, a));
    EXPECT_EQ(x_->files, nullptr);
}

}  // namespace
