// A file that is there but cannot be opened is never called missing: the
// search finds it, and the open that follows fails with the cause's code
// (-42 with no descriptor left) and a console line that names the cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/file_source.h"
#include "runtime/runtime.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::temp_folder;

// Takes every descriptor the process may still open, under a soft limit
// lowered to a little above those open now, and gives all back after.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit lower = saved_;
        lower.rlim_cur = static_cast<rlim_t>(highest + 8);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    ~NoDescriptorsLeft() {
        for (int fd : taken_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool all_taken() const {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return lowered_ && fd < 0 && errno == EMFILE;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> taken_;
};

class OpenFailure : public testing::Test {
protected:
    void SetUp() override {
        rt::clear_search_path();
        rt::set_console([this](const std::string &line) { lines.push_back(line); });
        ASSERT_TRUE(fixtures::write_sound(folder / "there.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        ASSERT_TRUE(fixtures::write_sound(folder / "there.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        ASSERT_TRUE(fixtures::write_sound(folder / "noname", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 4).ok);
        rt::add_search_folder(folder.str());
    }
    void TearDown() override {
        rt::clear_search_path();
        rt::set_console(nullptr);
    }
    temp_folder folder{"cuedex-openfail"};
    std::vector<std::string> lines;
};

const uint32_t all_types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                              fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};

// The type a file that cannot be read is taken for comes from its name, or
// is the first one asked for; a missing file stays missing.
TEST_F(OpenFailure, TheSearchFindsAFileItCannotOpen) {
    struct search_case {
        const char *name;
        int16_t err;
        uint32_t type;
    } cases[] = {
        {"there.aiff", HOST_NO_ERR, fourcc("AIFF")},
        {"there.wav", HOST_NO_ERR, fourcc("WAVE")},
        {"noname", HOST_NO_ERR, fourcc("AIFF")},
        {"absent.aiff", HOST_FNF_ERR, 0},
    };
    for (const search_case &c : cases) {
        char name[HOST_NAME_BUFFER] = {};
        std::strcpy(name, c.name);
        int32_t path = 0;
        uint32_t type = 0;
        int16_t err = 0;
        {
            NoDescriptorsLeft none;
            ASSERT_TRUE(none.all_taken());
            err = locatefile_extended(name, &path, &type, all_types, 7);
        }
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        if (c.err == HOST_NO_ERR) {
            EXPECT_EQ(rt::path_folder(path), folder.str()) << c.name;
        }
    }
}

TEST_F(OpenFailure, TheOpensGiveTooManyFilesOpenAndSaySo) {
    char name[HOST_NAME_BUFFER] = "there.aiff";
    int32_t path = 0;
    uint32_t type = 0;
    ASSERT_EQ(locatefile_extended(name, &path, &type, all_types, 7), HOST_NO_ERR);
    // Another file read last, so that no descriptor of this one is kept.
    char other[HOST_NAME_BUFFER] = "there.wav";
    sound_info info{};
    ASSERT_EQ(sndfile_info(other, path, fourcc("WAVE"), &info), HOST_NO_ERR);
    int16_t info_err = 0;
    int16_t fork_err = 0;
    int16_t refnum = 0;
    int16_t resfile = 0;
    {
        NoDescriptorsLeft none;
        ASSERT_TRUE(none.all_taken());
        info_err = sndfile_info(name, path, fourcc("AIFF"), &info);
        fork_err = path_openfile(name, path, &refnum, 1);
        path_openresfile(name, path, &resfile, 1);
    }
    EXPECT_EQ(info_err, HOST_TMFO_ERR);
    EXPECT_EQ(fork_err, HOST_TMFO_ERR);
    EXPECT_EQ(refnum, 0);
    EXPECT_EQ(resfile, -1);
    const std::string cause = "error: cannot open " + folder.str() + "/there.aiff: too many files open";
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &l : lines) EXPECT_EQ(l, cause);
    // With descriptors back, the same calls succeed: nothing was left half done.
    EXPECT_EQ(sndfile_info(name, path, fourcc("AIFF"), &info), HOST_NO_ERR);
    EXPECT_EQ(rt::open_file_count(), 0);
}

// The search's descriptor serves the opens that follow it: with no
// descriptor left after the search, the header and the asynchronous handle
// still open. A file renamed over the name in between is read as the new
// file, never through the old one's descriptor.
TEST_F(OpenFailure, TheSearchsDescriptorServesTheOpensThatFollow) {
    char name[HOST_NAME_BUFFER] = "there.aiff";
    int32_t path = 0;
    uint32_t type = 0;
    ASSERT_EQ(locatefile_extended(name, &path, &type, all_types, 7), HOST_NO_ERR);
    sound_info info{};
    int16_t info_err = -1;
    int16_t create_err = -1;
    host_asyncfile *handle = nullptr;
    {
        NoDescriptorsLeft none;
        ASSERT_TRUE(none.all_taken());
        info_err = sndfile_info(name, path, fourcc("AIFF"), &info);
        create_err = asyncfile_create(name, path, 1, 0, &handle, 2);
    }
    EXPECT_EQ(info_err, HOST_NO_ERR);
    EXPECT_EQ(info.sample_rate, 8000);
    ASSERT_EQ(create_err, HOST_NO_ERR);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(asyncfile_close(handle), HOST_NO_ERR);
    EXPECT_TRUE(lines.empty());

    ASSERT_EQ(locatefile_extended(name, &path, &type, all_types, 7), HOST_NO_ERR);
    ASSERT_TRUE(fixtures::write_sound(folder / "new.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 22050, 4).ok);
    std::filesystem::rename(folder / "new.aiff", folder / "there.aiff");
    ASSERT_EQ(sndfile_info(name, path, fourcc("AIFF"), &info), HOST_NO_ERR);
    EXPECT_EQ(info.sample_rate, 22050);
    EXPECT_EQ(info.channels, 2);
}

TEST(OpenFailureCodes, EachCauseHasItsClassicCode) {
    struct code_case {
        int err;
        int16_t code;
    } cases[] = {
        {ENOENT, HOST_FNF_ERR}, {EISDIR, HOST_FNF_ERR},  {EACCES, HOST_PERM_ERR}, {EPERM, HOST_PERM_ERR},
        {EMFILE, HOST_TMFO_ERR}, {ENFILE, HOST_TMFO_ERR}, {ENOMEM, HOST_MEM_ERR},  {EIO, HOST_IO_ERR},
    };
    for (const code_case &c : cases) EXPECT_EQ(rt::files::error_of_errno(c.err), c.code) << std::strerror(c.err);
}

}  // namespace
