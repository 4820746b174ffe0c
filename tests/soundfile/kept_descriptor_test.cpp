// One open per file: the search, the header reader and the asynchronous
// handle pass one descriptor along, and the header reader takes its bytes
// from one read of the file's start. What must hold: a file replaced or
// removed between two messages is seen as it is now; a header that reaches
// past the first read is read in full; a FIFO is never waited on.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

const uint32_t all_types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                              fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};

class KeptDescriptor : public testing::Test {
protected:
    void SetUp() override {
        rt::clear_search_path();
        rt::add_search_folder(dir.str());
    }
    void TearDown() override { rt::clear_search_path(); }

    // What the host's calls make of NAME, as the plug-in asks: the search,
    // then the header.
    int channels_of(const std::string &name, int16_t *err = nullptr) {
        char buffer[HOST_NAME_BUFFER] = {};
        name.copy(buffer, name.size());
        int32_t path = 0;
        uint32_t type = 0;
        int16_t e = locatefile_extended(buffer, &path, &type, all_types, 7);
        sound_info info{};
        if (e == HOST_NO_ERR) e = sndfile_info(buffer, path, type == fourcc("WAVE") ? fourcc("WAVE") : fourcc("AIFF"), &info);
        if (err) *err = e;
        return e == HOST_NO_ERR ? info.channels : 0;
    }

    void write(const std::string &name, int channels) {
        ASSERT_TRUE(fixtures::write_sound(dir / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, 44100, 100).ok);
    }
    void rename_over(const std::string &from, const std::string &to) {
        ASSERT_EQ(std::rename((dir / from).c_str(), (dir / to).c_str()), 0);
    }

    temp_folder dir{"cuedex-kept"};
};

TEST_F(KeptDescriptor, FileRenamedOverBetweenTurnsIsReadAsItIsNow) {
    write("a.wav", 2);
    write("b.wav", 1);
    write("c.wav", 3);
    {
        rt::files::turn_scope turn;
        EXPECT_EQ(channels_of("a.wav"), 2);
    }
    rename_over("b.wav", "a.wav");
    {
        rt::files::turn_scope turn;
        EXPECT_EQ(channels_of("a.wav"), 1);
    }
    // Outside any turn the kept descriptor is always checked.
    rename_over("c.wav", "a.wav");
    EXPECT_EQ(channels_of("a.wav"), 3);
}

TEST_F(KeptDescriptor, WithinOneTurnTheFileIsReadAsTheTurnFirstOpenedIt) {
    write("a.wav", 2);
    write("b.wav", 1);
    rt::files::turn_scope turn;
    EXPECT_EQ(channels_of("a.wav"), 2);
    rename_over("b.wav", "a.wav");
    EXPECT_EQ(channels_of("a.wav"), 2);
}

TEST_F(KeptDescriptor, FileRemovedBetweenTurnsIsMissing) {
    write("a.wav", 2);
    {
        rt::files::turn_scope turn;
        EXPECT_EQ(channels_of("a.wav"), 2);
    }
    ASSERT_EQ(::unlink((dir / "a.wav").c_str()), 0);
    rt::files::turn_scope turn;
    int16_t err = 0;
    EXPECT_EQ(channels_of("a.wav", &err), 0);
    EXPECT_EQ(err, HOST_FNF_ERR);
}

TEST_F(KeptDescriptor, FileGrownBetweenTurnsHasItsNewSize) {
    write("a.wav", 2);
    {
        rt::files::turn_scope turn;
        rt::files::file_source src;
        ASSERT_EQ(src.open((dir / "a.wav").string()), HOST_NO_ERR);
        char b[12];
        ASSERT_TRUE(src.read(0, b, sizeof b));
    }
    const uint64_t before = std::filesystem::file_size(dir / "a.wav");
    {
        FILE *f = std::fopen((dir / "a.wav").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("grown", f);
        std::fclose(f);
    }
    rt::files::turn_scope turn;
    rt::files::file_source src;
    ASSERT_EQ(src.open((dir / "a.wav").string()), HOST_NO_ERR);
    EXPECT_EQ(src.size(), before + 5);
    char tail[5];
    ASSERT_TRUE(src.read(before, tail, sizeof tail));
    EXPECT_EQ(std::string(tail, 5), "grown");
}

// Headers whose chunks reach past the first read of the file: a long
// comment written before the data by libsndfile.
struct long_header_case {
    const char *label;
    int sf_format;
    uint32_t info_type;
};

class LongHeader : public KeptDescriptor, public testing::WithParamInterface<long_header_case> {};

TEST_P(LongHeader, DataPastTheFirstReadIsFoundWhereLibsndfileWroteIt) {
    const long_header_case &c = GetParam();
    const std::string name = std::string(c.label) + ".snd";
    const std::string path = (dir / name).string();
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = c.sf_format;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        const std::string comment(5000, 'c');
        ASSERT_EQ(sf_set_string(f, SF_STR_COMMENT, comment.c_str()), 0);
        std::vector<short> frames(2 * 500);
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = short(i * 37 - 9000);
        ASSERT_EQ(sf_writef_short(f, frames.data(), 500), 500);
        sf_close(f);
    }
    // libsndfile's own reading of the first frames, as raw bytes.
    std::vector<char> expected(2 * 2 * 500);
    {
        SF_INFO info{};
        SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_read_raw(f, expected.data(), sf_count_t(expected.size())), sf_count_t(expected.size()));
        sf_close(f);
    }

    rt::files::turn_scope turn;
    char buffer[HOST_NAME_BUFFER] = {};
    name.copy(buffer, name.size());
    int32_t where = 0;
    uint32_t type = 0;
    ASSERT_EQ(locatefile_extended(buffer, &where, &type, all_types, 7), HOST_NO_ERR);
    sound_info info{};
    ASSERT_EQ(sndfile_info(buffer, where, c.info_type, &info), HOST_NO_ERR);
    EXPECT_GT(info.data_offset, int32_t(rt::files::head_bytes));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.data_size, int32_t(expected.size()));
    const fixtures::bytes file = fixtures::read_file(path);
    ASSERT_GE(file.size(), size_t(info.data_offset) + expected.size());
    EXPECT_EQ(std::memcmp(file.data() + info.data_offset, expected.data(), expected.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, LongHeader,
                         testing::Values(long_header_case{"wave", SF_FORMAT_WAV | SF_FORMAT_PCM_16, fourcc("WAVE")},
                                         long_header_case{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, fourcc("AIFF")}),
                         [](const auto &i) { return std::string(i.param.label); });

// A FIFO where a sound file is looked for: the search opens each candidate
// to read its type, and must not wait there for a writer.
TEST_F(KeptDescriptor, FifoIsNotASoundFileAndIsNotWaitedOn) {
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    int16_t err = 0;
    EXPECT_EQ(channels_of("pipe.wav", &err), 0);
    EXPECT_EQ(err, HOST_FNF_ERR);
}

}  // namespace
