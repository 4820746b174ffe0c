// The search path, path words, names with and without '/', the type list, and
// the open dialog.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/runtime.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::temp_folder;

// Seven entries, the count that locate() and ask() pass by default; a change here must be made
// there too.
const uint32_t all_types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                              fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};

struct found {
    int16_t err;
    std::string name;
    int32_t path = 0;
    uint32_t type = 0;
};

// The zeroed buffer and the copy limit keep the name terminated, cutting one that is too long. The
// name is read back after the call, so tests see what the search left in the buffer.
found locate(const std::string &name, const uint32_t *types = all_types, int32_t count = 7) {
    char buffer[HOST_NAME_BUFFER] = {};
    name.copy(buffer, HOST_NAME_BUFFER - 1);
    found f;
    f.err = locatefile_extended(buffer, &f.path, &f.type, types, count);
    f.name = buffer;
    return f;
}

class FileSearch : public testing::Test {
protected:
    void SetUp() override {
        // The search path outlives a test, so it is cleared here as well as in TearDown.
        rt::clear_search_path();
        ASSERT_TRUE(fixtures::write_sound(first / "both.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        // WAVE data under an .aiff name: a search that judged by the name's ending would report
        // the wrong type.
        ASSERT_TRUE(fixtures::write_sound(second / "both.aiff", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        ASSERT_TRUE(fixtures::write_sound(second / "only.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        ASSERT_TRUE(fixtures::write_sound(second / "next.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        rt::add_search_folder(first.str());
        rt::add_search_folder(second.str() + "/");
    }
    void TearDown() override { rt::clear_search_path(); }
    temp_folder first{"cuedex-search1"};
    temp_folder second{"cuedex-search2"};
};

TEST_F(FileSearch, FoldersAreSearchedInOrder) {
    const found f = locate("both.aiff");
    ASSERT_EQ(f.err, HOST_NO_ERR);
    EXPECT_EQ(f.name, "both.aiff");
    EXPECT_EQ(f.type, fourcc("AIFF"));
    EXPECT_EQ(rt::path_folder(f.path), first.str());
    // The folder's name leads back to the same path word, so the two calls are inverses for a
    // folder on the path.
    EXPECT_EQ(rt::path_of_folder(first.str()), f.path);

    const found g = locate("only.wav");
    ASSERT_EQ(g.err, HOST_NO_ERR);
    EXPECT_EQ(rt::path_folder(g.path), second.str());  // the trailing '/' dropped
    EXPECT_NE(g.path, f.path);
    EXPECT_EQ(rt::search_path(), (std::vector<std::string>{first.str(), second.str()}));

    // Found through its path word: sndfile_info opens it in that folder.
    sound_info info;
    EXPECT_EQ(sndfile_info("only.wav", g.path, fourcc("WAVE"), &info), HOST_NO_ERR);
    // A path word stands for one folder: the file is in the second, and sndfile_info does not go
    // on to search there.
    EXPECT_EQ(sndfile_info("only.wav", f.path, fourcc("WAVE"), &info), HOST_FNF_ERR);
    EXPECT_EQ(sndfile_info("only.wav", 0x7FF0, fourcc("WAVE"), &info), HOST_FNF_ERR);
}

TEST_F(FileSearch, OnlyTypesInTheListAreFound) {
    const uint32_t aiff_only[] = {fourcc("AIFF")};
    const uint32_t wav_alias[] = {fourcc(".WAV")};
    const uint32_t ulaw_alias[] = {fourcc("ULAW")};
    const uint32_t wave_only[] = {fourcc("WAVE")};
    EXPECT_EQ(locate("only.wav", aiff_only, 1).err, HOST_FNF_ERR);
    // The alias in the list matches, but the type reported is the main one: '.WAV' gives 'WAVE',
    // and 'ULAW' below gives 'NxTS'.
    EXPECT_EQ(locate("only.wav", wav_alias, 1).type, fourcc("WAVE"));
    EXPECT_EQ(locate("next.au", ulaw_alias, 1).type, fourcc("NxTS"));
    // The first folder's both.aiff is not WAVE: the search goes on to the second.
    const found f = locate("both.aiff", wave_only, 1);
    ASSERT_EQ(f.err, HOST_NO_ERR);
    EXPECT_EQ(rt::path_folder(f.path), second.str());
    // An empty list matches nothing, and a null list does the same even with a count of 7. Both
    // end as a file not found, not as a bad parameter.
    EXPECT_EQ(locate("only.wav", all_types, 0).err, HOST_FNF_ERR);
    EXPECT_EQ(locate("only.wav", nullptr, 7).err, HOST_FNF_ERR);
    EXPECT_EQ(locate("missing.aiff").err, HOST_FNF_ERR);
    EXPECT_EQ(locate("").err, HOST_FNF_ERR);
}

TEST_F(FileSearch, NameWithSlashIsItsOwnPath) {
    const std::string full = (second / "only.wav").string();
    const found f = locate(full);
    ASSERT_EQ(f.err, HOST_NO_ERR);
    EXPECT_EQ(f.name, full);
    // The name keeps its full path, yet the path word still stands for the folder that holds the
    // file.
    EXPECT_EQ(rt::path_folder(f.path), second.str());
    // Opened as given whatever the path word.
    sound_info info;
    EXPECT_EQ(sndfile_info(full.c_str(), rt::path_of_folder(first.str()), fourcc("WAVE"), &info), HOST_NO_ERR);
    // A '/' name is not looked for in the search folders.
    EXPECT_EQ(locate("./only.wav").err, HOST_FNF_ERR);
    // Relative to the current folder.
    char cwd[4096];
    // The current folder belongs to the whole process, so it is saved here and put back below for
    // the tests that follow.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(second.str().c_str()), 0);
    const found rel = locate("./only.wav");
    EXPECT_EQ(rel.err, HOST_NO_ERR);
    EXPECT_EQ(sndfile_info("only.wav", 0, fourcc("WAVE"), &info), HOST_NO_ERR);  // path 0: here
    ASSERT_EQ(::chdir(cwd), 0);
    // Path word 0 has no folder name of its own; the bare name above was opened relative to the
    // current folder.
    EXPECT_EQ(rt::path_folder(0), "");
}

TEST_F(FileSearch, OverlongNamesAreRefusedWithinTheirBuffer) {
    // Exactly the buffer, no zero byte in it: ASan sees any read past it.
    std::unique_ptr<char[]> name(new char[HOST_NAME_BUFFER]);
    // Fills every byte, leaving no terminator, so a callee that looked for the end of the string
    // without a limit would run off the allocation.
    std::memset(name.get(), 'a', HOST_NAME_BUFFER);
    int32_t path = 0;
    uint32_t type = 0;
    EXPECT_EQ(locatefile_extended(name.get(), &path, &type, all_types, 7), HOST_PARAM_ERR);
    // A refused name is left as it was, with no terminator written into the caller's buffer.
    for (int i = 0; i < HOST_NAME_BUFFER; ++i) ASSERT_EQ(name[size_t(i)], 'a');
    sound_info info;
    EXPECT_EQ(sndfile_info(name.get(), 0, fourcc("AIFF"), &info), HOST_PARAM_ERR);
    int16_t ref = 0;
    EXPECT_EQ(path_openfile(name.get(), 0, &ref, 1), HOST_PARAM_ERR);
    EXPECT_EQ(path_openresfile(name.get(), 0, &ref, 1), HOST_PARAM_ERR);
    host_asyncfile *h = nullptr;
    EXPECT_EQ(asyncfile_create(name.get(), 0, 1, 0, &h, 2), HOST_PARAM_ERR);
    // 255 characters is a name (here one that is not there).
    name[255] = '\0';
    // The zero at index 255 leaves 255 letters, so the same call now gets as far as the search and
    // reports a missing file instead of a bad parameter.
    EXPECT_EQ(locatefile_extended(name.get(), &path, &type, all_types, 7), HOST_FNF_ERR);
    EXPECT_EQ(locatefile_extended(nullptr, &path, &type, all_types, 7), HOST_PARAM_ERR);
}

// ---------------------------------------------------------------- the open dialog

struct dialog_result {
    int16_t err;
    std::string name;
    int32_t path = 0;
    uint32_t type = 0;
};

// Runs the dialog once, using up one queued answer if there is one. The buffer is
// HOST_DIALOG_BUFFER bytes, and a 127-character name is the longest the tests expect to fit.
dialog_result ask(const uint32_t *types = all_types, int32_t count = 7) {
    char buffer[HOST_DIALOG_BUFFER] = {};
    dialog_result r;
    r.err = open_dialog(buffer, &r.path, &r.type, types, count);
    r.name = buffer;
    return r;
}

TEST_F(FileSearch, DialogAnswersInOrder) {
    fixtures::console_capture console;
    // All five answers are queued before the first ask(), and each call takes the next, so the
    // calls below must keep this order.
    rt::queue_dialog_answer(std::string("only.wav"));
    rt::queue_dialog_answer(std::nullopt);
    rt::queue_dialog_answer(std::string("nowhere.aiff"));
    rt::queue_dialog_answer(std::string(128, 'x'));
    const uint32_t aiff_only[] = {fourcc("AIFF")};
    rt::queue_dialog_answer(std::string("only.wav"));

    const dialog_result chosen = ask();
    ASSERT_EQ(chosen.err, HOST_NO_ERR);
    EXPECT_EQ(chosen.name, "only.wav");
    EXPECT_EQ(chosen.type, fourcc("WAVE"));
    EXPECT_EQ(rt::path_folder(chosen.path), second.str());

    EXPECT_NE(ask().err, HOST_NO_ERR);  // cancel
    // A cancel prints nothing, whereas an answer that cannot be used prints an error line.
    EXPECT_TRUE(console.lines().empty());

    EXPECT_NE(ask().err, HOST_NO_ERR);
    EXPECT_TRUE(console.contains("error: dialog: can't find file nowhere.aiff"));

    // Cleared before each further answer, so that the checks see the lines of that call alone.
    console.clear();
    EXPECT_NE(ask().err, HOST_NO_ERR);  // 128 characters do not fit
    EXPECT_EQ(console.lines().size(), 1u);

    console.clear();
    // The same name was found by the first call; here the list holds just 'AIFF' and the file is
    // WAVE, so it is reported like a missing one.
    EXPECT_NE(ask(aiff_only, 1).err, HOST_NO_ERR);  // there, but not of a listed type
    EXPECT_TRUE(console.contains("error: dialog: can't find file only.wav"));

    // 127 characters fit the buffer whole.
    const std::string longest = std::string(127 - 4, 'l') + ".wav";
    // 123 letters and the four of ".wav" make 127, one fewer than the answer refused above. The
    // file has to exist, or a failure would say nothing about the length.
    ASSERT_TRUE(fixtures::write_sound(second / longest, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 1).ok);
    rt::queue_dialog_answer(longest);
    const dialog_result l = ask();
    EXPECT_EQ(l.err, HOST_NO_ERR);
    EXPECT_EQ(l.name, longest);
}

TEST_F(FileSearch, DialogWithNothingQueuedAndNoTerminalCancels) {
    // The case needs standard input that is not a terminal, so it cannot be tested when the suite
    // is run by hand from one.
    if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    fixtures::console_capture console;
    EXPECT_NE(ask().err, HOST_NO_ERR);
    // No answer at all is as silent as a cancel.
    EXPECT_TRUE(console.lines().empty());
}

}  // namespace
