// Giving back cues and entries, and holding back what pending loads still
// name.
#include <sndfile.h>

#include "core/pending_loads.h"
#include "core/release.h"
#include "soundfile/file_table.h"
#include "tests/plugin/plugin_env.h"

namespace {

using namespace plugin_test;

class Release : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        for (const char *name : {"r1.aiff", "r2.aiff", "r3.aiff"}) sound(name, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        x_ = make();
    }

    file_entry *open(const char *name) {
        file_entry *f = sfilenew(x_, gensym(name), 0, cuedex_type_count, cuedex_types);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    cuedex *x_ = nullptr;
};

TEST_F(Release, FreeAllCuesGivesBackEveryCueWithItsOwnSizes) {
    free_all_cues(x_);  // an empty list stays empty
    EXPECT_EQ(x_->cues, nullptr);

    const int64_t bytes = rt::audio_memory().bytes;
    const int64_t blocks = rt::audio_memory().blocks;
    push_cue(x_, hand_cue(2, nullptr));                 // never loaded: the record alone
    push_cue(x_, hand_cue(3, nullptr, 20160));          // no back buffer
    push_cue(x_, hand_cue(4, nullptr, 40320, 20160));   // both, each its own size
    EXPECT_EQ(rt::audio_memory().blocks - blocks, 6);
    free_all_cues(x_);
    EXPECT_EQ(x_->cues, nullptr);
    EXPECT_EQ(rt::audio_memory().bytes, bytes);
    EXPECT_EQ(rt::audio_memory().blocks, blocks);
    EXPECT_EQ(x_->first_cue.buffer_size, 120960);  // cue 1 is not in the list
    EXPECT_NE(x_->first_cue.buffer, nullptr);
}

TEST_F(Release, CloseEntryClosesOnlyAnOpenEntry) {
    file_entry *f = open("r1.aiff");
    const int files = rt::open_file_count();
    host_asyncfile *handle = f->async_file;
    f->is_open = 0;
    close_entry(f);
    EXPECT_EQ(f->async_file, handle);
    EXPECT_EQ(rt::open_file_count(), files);

    f->is_open = 1;
    close_entry(f);
    EXPECT_EQ(f->is_open, 0);
    EXPECT_EQ(f->async_file, nullptr);
    EXPECT_EQ(f->refnum, 0);
    EXPECT_EQ(rt::open_file_count(), files - 1);
    close_entry(f);  // a second close changes nothing
    EXPECT_EQ(rt::open_file_count(), files - 1);
    EXPECT_TRUE(remove_entry(x_, f));
}

TEST_F(Release, ReleaseEntryClosesWhatIsStillOpenAndGivesTheRecordBack) {
    file_entry *f = open("r1.aiff");
    x_->files = nullptr;  // unlinked by hand, as the callers do
    ASSERT_EQ(rt::open_file_count(), 1);
    release_entry(f);  // no close_entry first
    EXPECT_EQ(rt::open_file_count(), 0);

    auto *loose = reinterpret_cast<file_entry *>(getbytes(sizeof(file_entry)));
    std::memset(loose, 0, sizeof *loose);
    release_entry(loose);  // never opened: only the record goes back
}

TEST_F(Release, CloseAllFilesKeepsTheCurrentFileUnlessAllAreAsked) {
    close_all_files(x_, false);  // no files, no current file
    EXPECT_EQ(x_->files, nullptr);

    open("r1.aiff");
    file_entry *middle = open("r2.aiff");
    open("r3.aiff");
    x_->current = middle;
    x_->first_cue.file = middle;
    close_all_files(x_, false);
    EXPECT_EQ(x_->files, middle);
    EXPECT_EQ(middle->next, nullptr);
    EXPECT_EQ(x_->current, middle);
    EXPECT_EQ(x_->first_cue.file, middle);
    EXPECT_EQ(middle->is_open, 1);
    EXPECT_EQ(rt::open_file_count(), 1);

    close_all_files(x_, false);  // idempotent with a current file
    EXPECT_EQ(x_->files, middle);

    open("r1.aiff");
    close_all_files(x_, true);
    EXPECT_EQ(x_->files, nullptr);
    EXPECT_EQ(x_->current, nullptr);
    EXPECT_EQ(x_->first_cue.file, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
}

TEST_F(Release, CloseAllFilesWithoutACurrentFileEmptiesTheTable) {
    open("r1.aiff");
    open("r2.aiff");
    close_all_files(x_, false);
    EXPECT_EQ(x_->files, nullptr);
    EXPECT_EQ(rt::open_file_count(), 0);
}

// A pending load is simulated the way the preload counts one; its install is
// simulated by what the install does with a detached record.
TEST_F(Release, ACueWithLoadsPendingLosesItsBuffersButKeepsItsRecord) {
    cue_record *pending = push_cue(x_, hand_cue(2, nullptr, 20160, 20160));
    push_cue(x_, hand_cue(3, nullptr, 20160));
    ASSERT_TRUE(book_add(pending));
    const int64_t bytes = rt::audio_memory().bytes;
    free_all_cues(x_);
    EXPECT_EQ(x_->cues, nullptr);
    EXPECT_EQ(rt::audio_memory().bytes, bytes - 3 * 20160 - static_cast<int64_t>(sizeof(cue_record)));
    EXPECT_EQ(book_release(pending) & RELEASE_DETACHED, RELEASE_DETACHED);
    EXPECT_EQ(pending->buffer, nullptr);
    EXPECT_EQ(pending->back_buffer, nullptr);
    EXPECT_EQ(pending->buffer_size, 0);
    EXPECT_EQ(pending->back_size, 0);
    EXPECT_EQ(pending->next, nullptr);
    // The install's last use of the cue.
    book_take(pending);
    t_freebytes(pending, sizeof(cue_record));
}

TEST_F(Release, AnEntryWithLoadsPendingIsDetachedAndStaysOpen) {
    file_entry *kept = open("r1.aiff");
    open("r2.aiff");
    ASSERT_TRUE(book_add(kept)); ASSERT_TRUE(book_add(kept));
    close_all_files(x_, true);
    EXPECT_EQ(x_->files, nullptr);
    EXPECT_EQ(book_release(kept), RELEASE_DETACHED);
    EXPECT_EQ(kept->is_open, 1);
    EXPECT_NE(kept->async_file, nullptr);
    EXPECT_EQ(rt::open_file_count(), 1);
    while (book_pending(kept) > 0) book_take(kept);
    close_entry(kept);
    release_entry(kept);
}

TEST_F(Release, RetireEntryReleasesAnEntryNothingWaitsFor) {
    file_entry *f = open("r1.aiff");
    x_->files = nullptr;  // taken out by hand, as the callers do
    retire_entry(f);
    EXPECT_EQ(rt::open_file_count(), 0);
}

TEST_F(Release, DetachingOverridesAPostponedUnrefer) {
    file_entry *f = open("r1.aiff");
    ASSERT_TRUE(book_add(f));
    unrefer(x_, &x_->first_cue, f);
    ASSERT_EQ(book_release(f), RELEASE_WANTED);
    close_all_files(x_, true);
    // The install of the last load closes a detached entry; it must not call
    // "unrefer" on an owner that may be gone.
    EXPECT_EQ(book_release(f), RELEASE_DETACHED);
    while (book_pending(f) > 0) book_take(f);
    close_entry(f);
    release_entry(f);
}

TEST_F(Release, DestructionDetachesWhatPendingLoadsNameAndGivesBackTheRest) {
    file_entry *f = open("r1.aiff");
    open("r2.aiff");
    cue_record *target = push_cue(x_, hand_cue(2, f, 120960));
    push_cue(x_, hand_cue(3, f, 120960));
    ASSERT_TRUE(book_add(target));
    ASSERT_TRUE(book_add(f));
    const int64_t general = rt::general_memory().blocks;
    rt::free_object(x_);
    EXPECT_EQ(rt::general_memory().blocks, general - 1);  // r2's entry
    EXPECT_EQ(book_release(target) & RELEASE_DETACHED, RELEASE_DETACHED);
    EXPECT_EQ(book_release(f) & RELEASE_DETACHED, RELEASE_DETACHED);
    EXPECT_EQ(rt::open_file_count(), 1);
    // What the install does when the load ends.
    while (book_pending(target) > 0) book_take(target);
    t_freebytes(target, sizeof(cue_record));
    while (book_pending(f) > 0) book_take(f);
    close_entry(f);
    release_entry(f);
}

}  // namespace
