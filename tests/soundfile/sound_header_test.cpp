// sndfile_info and locatefile_extended on every container and encoding the
// host reads: files written by libsndfile where it can write them, headers
// built byte by byte where it cannot.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/runtime.h"
#include "tests/soundfile/test_bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/sound_formats.h"

namespace {

using fixtures::temp_folder;
using test_bytes::bytes;
using test_bytes::code_text;

// The searches below pass this list with a literal count of 7, so adding or removing a type means
// changing that count too.
const uint32_t all_types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                              fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};

using container_case = sound_formats::format_case;
using sound_formats::US;

// The search path belongs to the runtime, not to the fixture, so it is cleared both before and
// after each case. Otherwise a folder from another test could answer the search. The temporary
// folder is a member, so it exists before SetUp and is removed only after TearDown.
class ContainerTest : public testing::TestWithParam<container_case> {
protected:
    void SetUp() override {
        rt::clear_search_path();
        rt::add_search_folder(dir.str());
    }
    void TearDown() override { rt::clear_search_path(); }
    temp_folder dir{"cuedex-headers"};
};

// Takes one file through both calls: locatefile_extended turns the leaf name into a path number
// and a type, and sndfile_info fills the record from them. The samples are then decoded from the
// raw file bytes using the record alone and compared with what libsndfile reads.
TEST_P(ContainerTest, RecordMatchesWhatLibsndfileWroteAndDecodes) {
    const container_case &c = GetParam();
    const std::string name = std::string(c.label) + ".snd";
    // Odd frame counts and 3 channels, so that pad bytes and frame sizes show.
    const fixtures::written_sound w = fixtures::write_sound(dir / name, c.sf_format, 3, 22050, 301);
    ASSERT_TRUE(w.ok) << w.error;

    char buffer[HOST_NAME_BUFFER] = {};
    // std::string::copy adds no terminator; the zero-filled buffer supplies it.
    name.copy(buffer, name.size());
    int32_t path = 0;
    uint32_t type = 0;
    ASSERT_EQ(locatefile_extended(buffer, &path, &type, all_types, 7), HOST_NO_ERR);
    EXPECT_EQ(std::string(buffer), name);
    // Codes are compared as text so that a failure prints four letters rather than a number.
    EXPECT_EQ(code_text(type), code_text(c.found_type));
    EXPECT_EQ(rt::path_folder(path), dir.str());

    sound_info info;
    // The family asked for comes from the case, not from the type just found, so a wrong search
    // result does not change what this call is tested on.
    ASSERT_EQ(sndfile_info(buffer, path, c.info_type, &info), HOST_NO_ERR);
    EXPECT_EQ(info.channels, w.channels);
    EXPECT_EQ(info.sample_rate, w.sample_rate);
    EXPECT_EQ(info.sample_size, c.sample_size);
    EXPECT_EQ(code_text(info.format), code_text(c.format));
    EXPECT_EQ(info.extra_info, c.extra_info);
    EXPECT_EQ(info.frames, w.frames);
    EXPECT_EQ(info.frame_size, c.sample_size * w.channels);
    // With 3-byte samples a frame is 9 bytes and the data 301 * 9 = 2709, an odd size; a pad byte
    // counted as sound would show here.
    EXPECT_EQ(info.data_size, w.frames * info.frame_size);
    EXPECT_EQ(std::string(info.file_name), name);

    const bytes file = fixtures::read_file(dir / name);
    // Must hold before the decoding loop, which indexes the file by these two fields.
    ASSERT_LE(size_t(info.data_offset) + size_t(info.data_size), file.size());
    const std::vector<double> expected = fixtures::read_sound(dir / name);
    // Also catches a failed read, for which read_sound returns an empty vector.
    ASSERT_EQ(expected.size(), size_t(info.frames) * size_t(info.channels));
    for (size_t i = 0; i < expected.size(); ++i) {
        // Samples are interleaved, so i counts samples, not frames: channel 1 of frame 2 is i = 2
        // * 3 + 1 = 7.
        const double got = test_bytes::decode_sample(&file[size_t(info.data_offset) + i * size_t(info.sample_size)], info);
        // The tolerance is far below one step of a 32-bit integer sample (about 4.7e-10), so an
        // error in even the lowest bit fails.
        ASSERT_NEAR(got, expected[i], 1e-12) << "sample " << i;
    }
}

// The label becomes part of the test's name, so GoogleTest needs it unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Libsndfile, ContainerTest, testing::ValuesIn(sound_formats::libsndfile_formats),
                         [](const testing::TestParamInfo<container_case> &i) { return std::string(i.param.label); });

// Encodings libsndfile does not write: the headers are built by hand here,
// and the data holds known values.
struct hand_case {
    // Serves as both the file's name on disk and the test's name.
    const char *label;
    bytes file;
    // The family passed to sndfile_info; the AIFF-C files are asked for as plain AIFF.
    uint32_t info_type;
    uint32_t format;
    int32_t extra_info;
    int32_t sample_size;
    int32_t channels;
    std::vector<double> samples;   // what the data decodes to
};

// Every case uses the rate 8000, because the test compares with that constant. The frame count
// given to aifc is written as is into the header, so it must agree with the data: in24 has 6
// bytes, 3 to a sample, hence 2 frames.
std::vector<hand_case> hand_cases() {
    using test_bytes::aifc;
    using test_bytes::wave;
    std::vector<hand_case> cases;
    // 0x400000 = 0.5 and 0xC00000 = -0.5 as 24-bit integers.
    cases.push_back({"in24", aifc("in24", 1, 24, 8000, 2, {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00}),
                     fourcc("AIFF"), fourcc("NONE"), 0, 3, 1, {0.5, -0.5}});
    // One frame of two channels: 0xE0000000 is -0x20000000, which over 2^31 is -0.25.
    cases.push_back({"in32", aifc("in32", 2, 32, 8000, 1, {0x40, 0, 0, 0, 0xE0, 0, 0, 0}),
                     fourcc("AIFF"), fourcc("NONE"), 0, 4, 2, {0.5, -0.25}});
    cases.push_back({"twos", aifc("twos", 1, 16, 8000, 2, {0x40, 0x00, 0x80, 0x00}),
                     fourcc("AIFF"), fourcc("NONE"), 0, 2, 1, {0.5, -1.0}});
    // Unsigned bytes centre on 0x80: 0xC0 gives (192 - 128) / 128 = 0.5. Taken as signed, the
    // first sample would be -1.0 instead of 0.0.
    cases.push_back({"raw", aifc("raw ", 1, 8, 8000, 3, {0x80, 0xC0, 0x00}),
                     fourcc("AIFF"), fourcc("NONE"), US, 1, 1, {0.0, 0.5, -1.0}});
    // 0x3F000000 = 0.5f, 0xBE800000 = -0.25f.
    cases.push_back({"FL32", aifc("FL32", 1, 32, 8000, 2, {0x3F, 0, 0, 0, 0xBE, 0x80, 0, 0}),
                     fourcc("AIFF"), fourcc("fl32"), 0, 4, 1, {0.5, -0.25}});
    cases.push_back({"FL64", aifc("FL64", 1, 64, 8000, 1, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}),
                     fourcc("AIFF"), fourcc("fl64"), 0, 8, 1, {0.5}});
    // Bits per sample says 16; mu-law and A-law are a byte a sample whatever it says.
    cases.push_back({"ULAW", aifc("ULAW", 1, 16, 8000, 2, {0xFF, 0x80}),
                     fourcc("AIFF"), fourcc("ulaw"), 0, 1, 1, {0.0, 32124 / 32768.0}});
    // 0xD5 ^ 0x55 = 0x80: sign bit set, segment 0, step 0, which expands to +8.
    cases.push_back({"ALAW", aifc("ALAW", 1, 16, 8000, 1, {0xD5}),
                     fourcc("AIFF"), fourcc("alaw"), 0, 1, 1, {8 / 32768.0}});
    // RIFX stores the header fields and the samples big-endian, so no little-endian flag is
    // expected in extra_info.
    cases.push_back({"rifx_float", wave(true, 3, 1, 32, 8000, {0x3F, 0, 0, 0, 0xBE, 0x80, 0, 0}),
                     fourcc("WAVE"), fourcc("fl32"), 0, 4, 1, {0.5, -0.25}});
    cases.push_back({"rifx_double", wave(true, 3, 1, 64, 8000, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}),
                     fourcc("WAVE"), fourcc("fl64"), 0, 8, 1, {0.5}});
    return cases;
}

class HandBuiltTest : public testing::TestWithParam<hand_case> {
protected:
    temp_folder dir{"cuedex-hand"};
};

// The full path goes in with path number 0, so this test needs no search folder.
TEST_P(HandBuiltTest, RecordAndDataAreRight) {
    const hand_case &c = GetParam();
    const std::string file = (dir / c.label).string();
    fixtures::write_file(file, c.file);
    sound_info info;
    ASSERT_EQ(sndfile_info(file.c_str(), 0, c.info_type, &info), HOST_NO_ERR);
    EXPECT_EQ(code_text(info.format), code_text(c.format));
    EXPECT_EQ(info.extra_info, c.extra_info);
    EXPECT_EQ(info.sample_size, c.sample_size);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sample_rate, 8000);
    // Bounds the loop below, which reads the file once per expected sample. For "raw" this is 3 *
    // 1 = 3 bytes, an odd size, so one pad byte follows the data.
    ASSERT_EQ(size_t(info.data_size), c.samples.size() * size_t(c.sample_size));
    // SSND/data is the last chunk: the data ends the file, less a pad byte.
    EXPECT_EQ(size_t(info.data_offset) + size_t(info.data_size) + (size_t(info.data_size) & 1), c.file.size());
    // Exact comparison works because each expected value is a fraction with a power of two below
    // it, which a double holds without rounding.
    for (size_t i = 0; i < c.samples.size(); ++i)
        EXPECT_EQ(test_bytes::decode_sample(&c.file[size_t(info.data_offset) + i * size_t(c.sample_size)], info), c.samples[i]);
}

INSTANTIATE_TEST_SUITE_P(Bytes, HandBuiltTest, testing::ValuesIn(hand_cases()),
                         [](const testing::TestParamInfo<hand_case> &i) { return std::string(i.param.label); });

TEST(SoundHeader, RateIsTruncatedFromTheExtendedReal) {
    temp_folder dir{"cuedex-rate"};
    // libsndfile writes whole rates, so the header is built by hand: the rate
    // 176403 with its exponent lowered by 2 is 44100.75.
    bytes file = test_bytes::aifc("NONE", 1, 16, 176403, 1, {0, 0});
    // The rate is encoded again and its ten bytes searched for, so the test does not depend on
    // where the header places them.
    test_bytes::writer w;
    w.extended(176403);
    auto at = std::search(file.begin(), file.end(), w.b.begin(), w.b.end());
    ASSERT_NE(at, file.end());
    // 176403 lies between 2^17 and 2^18, so its exponent is 16383 + 17 = 0x4010. Two less is
    // 0x400E, which divides the value by 4; the subtraction borrows into the upper digits, so the
    // exponent is handled as a whole 16-bit number.
    const uint32_t exponent = uint32_t(at[0]) << 8 | at[1];
    at[0] = uint8_t((exponent - 2) >> 8);
    at[1] = uint8_t(exponent - 2);
    const std::string p = (dir / "frac.aiff").string();
    fixtures::write_file(p, file);
    sound_info info;
    ASSERT_EQ(sndfile_info(p.c_str(), 0, fourcc("AIFF"), &info), HOST_NO_ERR);
    // Rounding to nearest would give 44101.
    EXPECT_EQ(info.sample_rate, 44100);
}

// Separates three refusals: a readable file of another family, a type sndfile_info does not take
// (Sd2f or 0, even though the file exists), and a missing file. The accepted rows show that either
// type of a family opens its file.
TEST(SoundHeader, FileOfAnotherFamilyThanAskedIsRefused) {
    temp_folder dir{"cuedex-family"};
    // The setup is asserted so that a file that was never written cannot be mistaken for a
    // refusal.
    ASSERT_TRUE(fixtures::write_sound(dir / "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 10).ok);
    ASSERT_TRUE(fixtures::write_sound(dir / "w.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 10).ok);
    ASSERT_TRUE(fixtures::write_sound(dir / "n.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 10).ok);
    const struct {
        const char *file;
        uint32_t type;
        int16_t code;
    } cases[] = {
        {"a.aiff", fourcc("WAVE"), HOST_BAD_FORMAT_ERR}, {"a.aiff", fourcc("ULAW"), HOST_BAD_FORMAT_ERR},
        {"w.wav", fourcc("AIFF"), HOST_BAD_FORMAT_ERR},  {"n.au", fourcc("WAVE"), HOST_BAD_FORMAT_ERR},
        {"a.aiff", fourcc("AIFC"), HOST_NO_ERR},         {"w.wav", fourcc(".WAV"), HOST_NO_ERR},
        {"n.au", fourcc("NxTS"), HOST_NO_ERR},           {"a.aiff", fourcc("Sd2f"), HOST_PARAM_ERR},
        {"a.aiff", 0, HOST_PARAM_ERR},                   {"missing.aiff", fourcc("AIFF"), HOST_FNF_ERR},
    };
    for (const auto &c : cases) {
        sound_info info;
        // Filled with a nonzero pattern first, so that a byte the call leaves untouched shows up
        // in the comparison with zero.
        std::memset(&info, 0x5A, sizeof info);
        const std::string p = (dir / c.file).string();
        EXPECT_EQ(sndfile_info(p.c_str(), 0, c.type, &info), c.code) << c.file << " " << code_text(c.type);
        if (c.code != HOST_NO_ERR) {
            // Zero-filled even when refused.
            const sound_info zero{};
            EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
        }
    }
}

}  // namespace
