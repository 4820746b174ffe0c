// Headers that earlier readings got wrong, each built byte by byte here: the
// file is either read as libsndfile reads it (its frame count, its samples)
// or refused with a line that says what is wrong; never read as something
// else.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/runtime.h"
#include "tests/soundfile/test_bytes.h"
#include "tests/support/fixtures.h"

namespace {

using test_bytes::bytes;
using test_bytes::writer;

using test_bytes::riff;

bytes fmt(uint32_t channels, uint32_t bits, uint32_t align) {
    writer w;
    w.big = false;
    w.u16(1).u16(channels).u32(8000).u32(8000 * align).u16(align).u16(bits);
    return w.b;
}

bytes fmt(uint32_t channels, uint32_t bits) { return fmt(channels, bits, channels * ((bits + 7) / 8)); }

bytes ramp(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x10 + 7 * i);
    return b;
}

// FORM AIFF with COMM (channels, frames, bits) and an SSND whose size word
// is as given, followed by the data.
bytes aiff(uint32_t channels, uint32_t frames, uint32_t bits, uint32_t ssnd_size, const bytes &data) {
    writer comm;
    comm.u16(channels).u32(frames).u16(bits).extended(8000);
    writer body;
    body.id("AIFF").chunk("COMM", comm.b).id("SSND").u32(ssnd_size).u32(0).u32(0).raw(data);
    writer file;
    file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
    return file.b;
}

// A NeXT/Sun file in either byte order (little: the whole header, magic
// included, stored backwards).
bytes next(bool big, uint32_t encoding, uint32_t channels, uint32_t size, const bytes &data) {
    writer w;
    w.big = big;
    w.u32(0x2E736E64).u32(24).u32(size).u32(encoding).u32(8000).u32(channels).raw(data);
    return w.b;
}

// What libsndfile makes of the file: its frames and its samples as doubles,
// or refused.
struct libsndfile_view {
    bool opened = false;
    int64_t frames = 0;
    int channels = 0;
    std::vector<double> samples;
};

libsndfile_view libsndfile_reads(const std::string &path) {
    libsndfile_view v;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return v;
    v.opened = true;
    v.frames = info.frames;
    v.channels = info.channels;
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    v.samples.resize(size_t(info.frames) * size_t(info.channels));
    v.samples.resize(size_t(sf_readf_double(f, v.samples.data(), info.frames)) * size_t(info.channels));
    sf_close(f);
    return v;
}

struct fault_case {
    const char *label;
    bytes file;
    uint32_t type;
    int16_t code;       // 0: read, and read as libsndfile reads it
    const char *why;    // the line that says what is wrong (refused ones)
};

std::vector<fault_case> fault_cases() {
    std::vector<fault_case> c;
    // An empty data chunk with another chunk behind it: no sound, not the
    // bytes of the chunk that follows.
    c.push_back({"wave_empty_data_then_list",
                 riff({{"fmt ", fmt(1, 16)}, {"data", {}}, {"LIST", bytes{'I', 'N', 'F', 'O', 'a', 'b', 'c', 'd'}}}),
                 fourcc("WAVE"), 0, nullptr});
    c.push_back({"wave_empty_data_then_junk_stereo",
                 riff({{"fmt ", fmt(2, 16)}, {"data", {}}, {"junk", ramp(40)}}), fourcc("WAVE"), 0, nullptr});
    // Alignment wider than the samples: 24 bits stepping by 4, 8 bits by 2.
    c.push_back({"wave_24_bits_align_4", riff({{"fmt ", fmt(1, 24, 4)}, {"data", ramp(12)}}), fourcc("WAVE"),
                 HOST_UNIMP_ERR, "block align 4 is wider than 1 channel of 24-bit samples"});
    c.push_back({"wave_8_bits_align_2", riff({{"fmt ", fmt(1, 8, 2)}, {"data", ramp(6)}}), fourcc("WAVE"),
                 HOST_UNIMP_ERR, "block align 2 is wider than 1 channel of 8-bit samples"});
    c.push_back({"wave_stereo_16_align_6", riff({{"fmt ", fmt(2, 16, 6)}, {"data", ramp(12)}}), fourcc("WAVE"),
                 HOST_UNIMP_ERR, "block align 6 is wider than 2 channels of 16-bit samples"});
    // An unfinished AIFF: SSND of size 0, COMM stating more frames than
    // there are; the data runs to the end of the file.
    c.push_back({"aiff_ssnd_size_0", aiff(1, 100, 16, 0, ramp(12)), fourcc("AIFF"), 0, nullptr});
    c.push_back({"aiff_ssnd_size_0_stereo_24", aiff(2, 1000, 24, 0, ramp(60)), fourcc("AIFF"), 0, nullptr});
    // Little-endian NeXT/Sun files.
    c.push_back({"next_little_16", next(false, 3, 1, 8, ramp(8)), fourcc("ULAW"), 0, nullptr});
    c.push_back({"next_little_24_stereo", next(false, 4, 2, 24, ramp(24)), fourcc("ULAW"), 0, nullptr});
    c.push_back({"next_little_32_streamed", next(false, 5, 1, 0xFFFFFFFF, ramp(16)), fourcc("ULAW"), 0, nullptr});
    c.push_back({"next_little_ulaw", next(false, 1, 1, 5, ramp(5)), fourcc("ULAW"), 0, nullptr});
    {
        writer floats;
        floats.big = false;
        for (const float f : {0.5f, -0.25f, 0.125f}) {
            uint32_t w;
            std::memcpy(&w, &f, 4);
            floats.u32(w);
        }
        c.push_back({"next_little_float", next(false, 6, 1, 12, floats.b), fourcc("ULAW"), 0, nullptr});
    }
    c.push_back({"next_big_16", next(true, 3, 1, 8, ramp(8)), fourcc("ULAW"), 0, nullptr});
    // Hostile channel counts with no frames: refused as libsndfile refuses
    // them; 1024 is still a sound file.
    c.push_back({"wave_32767_channels", riff({{"fmt ", fmt(32767, 16)}, {"data", {}}}), fourcc("WAVE"),
                 HOST_BAD_FORMAT_ERR, "32767 channels, more than the 1024 a sound file may have"});
    c.push_back({"wave_1025_channels", riff({{"fmt ", fmt(1025, 16)}, {"data", {}}}), fourcc("WAVE"),
                 HOST_BAD_FORMAT_ERR, "1025 channels, more than the 1024 a sound file may have"});
    c.push_back({"wave_65535_channels", riff({{"fmt ", fmt(65535, 8)}, {"data", {}}}), fourcc("WAVE"),
                 HOST_BAD_FORMAT_ERR, "65535 channels, more than the 1024 a sound file may have"});
    c.push_back({"wave_1024_channels", riff({{"fmt ", fmt(1024, 16)}, {"data", {}}}), fourcc("WAVE"), 0, nullptr});
    c.push_back({"aiff_32767_channels", aiff(32767, 0, 16, 8, {}), fourcc("AIFF"), HOST_BAD_FORMAT_ERR,
                 "32767 channels, more than the 1024 a sound file may have"});
    c.push_back({"next_32767_channels", next(true, 3, 32767, 0, {}), fourcc("ULAW"), HOST_BAD_FORMAT_ERR,
                 "32767 channels, more than the 1024 a sound file may have"});
    // A frame of more than 2^32 bytes: 2^31 channels of 4 bytes.
    c.push_back({"next_frame_past_32_bits", next(true, 5, 0x80000000u, 0, {}), fourcc("ULAW"), HOST_BAD_FORMAT_ERR,
                 "2147483648 channels, more than the 1024 a sound file may have"});
    return c;
}

class HeaderFault : public testing::TestWithParam<fault_case> {};

TEST_P(HeaderFault, ReadAsLibsndfileReadsItOrRefusedWithAReason) {
    const fault_case &c = GetParam();
    fixtures::temp_folder dir{"cuedex-faults"};
    const std::string path = (dir / (std::string(c.label) + ".snd")).string();
    fixtures::write_file(path, c.file);
    const libsndfile_view lib = libsndfile_reads(path);

    fixtures::console_capture console;
    sound_info info;
    const int16_t err = sndfile_info(path.c_str(), 0, c.type, &info);
    ASSERT_EQ(err, c.code);
    if (c.code != 0) {
        EXPECT_EQ(console.lines(), std::vector<std::string>{std::string("error: ") + c.label + ".snd: " + c.why});
        // libsndfile does not read these as their headers say either: it
        // refuses the channel counts, and steps over the alignment.
        return;
    }
    EXPECT_TRUE(console.lines().empty());
    ASSERT_TRUE(lib.opened) << "libsndfile refuses it";
    EXPECT_EQ(info.frames, lib.frames);
    EXPECT_EQ(info.channels, lib.channels);
    ASSERT_EQ(lib.samples.size(), size_t(info.frames) * size_t(info.channels));
    ASSERT_LE(size_t(info.data_offset) + size_t(info.data_size), c.file.size());
    for (size_t i = 0; i < lib.samples.size(); ++i) {
        const double got =
            test_bytes::decode_sample(&c.file[size_t(info.data_offset) + i * size_t(info.sample_size)], info);
        ASSERT_NEAR(got, lib.samples[i], 1e-9) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, HeaderFault, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<fault_case> &i) { return std::string(i.param.label); });

// Where this reader and libsndfile part ways by choice: an unfinished SSND
// runs to the end of the file but never past the frames COMM declares, so
// bytes a writer left behind the last frame are not taken for sound.
TEST(HeaderFault, UnfinishedSsndStopsAtTheFramesCommDeclares) {
    fixtures::temp_folder dir{"cuedex-faults"};
    const std::string path = (dir / "short_comm.aiff").string();
    fixtures::write_file(path, aiff(1, 4, 16, 0, ramp(12)));
    sound_info info;
    ASSERT_EQ(sndfile_info(path.c_str(), 0, fourcc("AIFF"), &info), HOST_NO_ERR);
    EXPECT_EQ(info.frames, 4);
    EXPECT_EQ(info.data_size, 8);
    EXPECT_EQ(info.data_offset, 12 + 8 + 18 + 16);
    // An unfinished SSND before COMM cannot be placed: nothing after it can
    // be found.
    writer comm;
    comm.u16(1).u32(4).u16(16).extended(8000);
    writer body;
    body.id("AIFF").id("SSND").u32(0).u32(0).u32(0).raw(ramp(8)).chunk("COMM", comm.b);
    writer file;
    file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
    fixtures::write_file(path, file.b);
    EXPECT_EQ(sndfile_info(path.c_str(), 0, fourcc("AIFF"), &info), HOST_BAD_FORMAT_ERR);
}

// The last chunk's size 0 still means "to the end", as streamed writers
// leave it.
TEST(HeaderFault, AnEmptyDataChunkAtTheEndRunsToTheEnd) {
    fixtures::temp_folder dir{"cuedex-faults"};
    const std::string path = (dir / "streamed.wav").string();
    bytes f = riff({{"fmt ", fmt(1, 16)}, {"data", {}}});
    const bytes tail = ramp(10);
    f.insert(f.end(), tail.begin(), tail.end());
    fixtures::write_file(path, f);
    sound_info info;
    ASSERT_EQ(sndfile_info(path.c_str(), 0, fourcc("WAVE"), &info), HOST_NO_ERR);
    EXPECT_EQ(info.frames, 5);
}

// Found by the search as a NeXT/Sun file, not reported as missing.
TEST(HeaderFault, ALittleEndianNextFileIsFoundByItsContent) {
    fixtures::temp_folder dir{"cuedex-faults"};
    fixtures::write_file(dir / "little.au", next(false, 3, 2, 16, ramp(16)));
    rt::add_search_folder(dir.str());
    char name[HOST_NAME_BUFFER] = "little.au";
    int32_t path = 0;
    uint32_t type = 0;
    const uint32_t types[] = {fourcc("NxTS")};
    ASSERT_EQ(locatefile_extended(name, &path, &type, types, 1), HOST_NO_ERR);
    EXPECT_EQ(type, fourcc("NxTS"));
    sound_info info;
    ASSERT_EQ(sndfile_info(name, path, fourcc("ULAW"), &info), HOST_NO_ERR);
    EXPECT_EQ(info.frames, 4);
    EXPECT_EQ(info.extra_info, SOUND_LITTLE_ENDIAN);
    rt::clear_search_path();
}

}  // namespace
