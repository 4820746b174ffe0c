// Damaged, cut-off, hostile and unsupported headers: each gets its code, and
// nothing reads outside the file (ASan) or loops.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/files.h"
#include "host/fourcc.h"
#include "tests/soundfile/test_bytes.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::temp_folder;
using test_bytes::bytes;
using test_bytes::writer;

// Path number 0 goes with a full path in the name, so these tests reach the header reader without
// the search. Callers pass INFO uninitialised and look at its fields only after a code of
// HOST_NO_ERR.
int16_t info_of(const std::string &file, uint32_t type, sound_info &info) {
    return sndfile_info(file.c_str(), 0, type, &info);
}

// Every prefix of a small valid file: a header cut anywhere is refused as
// damaged (-208); once the header is whole, the data is clamped to the bytes
// there, in whole frames.
TEST(MalformedHeader, EveryCutOffLengthOfAValidFile) {
    const struct {
        int sf_format;
        uint32_t type;
    } formats[] = {
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, fourcc("AIFF")},
        {SF_FORMAT_AIFF | SF_FORMAT_FLOAT, fourcc("AIFF")},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, fourcc("WAVE")},
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, fourcc("WAVE")},
        {SF_FORMAT_AU | SF_FORMAT_PCM_16, fourcc("ULAW")},
    };
    temp_folder dir{"cuedex-cut"};
    // Both names are reused for every format, so each pass writes over the last one's files. The
    // type is passed in by the caller, so the names need no extension.
    const std::string whole_path = (dir / "whole").string();
    const std::string cut_path = (dir / "cut").string();
    for (const auto &f : formats) {
        ASSERT_TRUE(fixtures::write_sound(whole_path, f.sf_format, 2, 8000, 5).ok);
        const bytes whole = fixtures::read_file(whole_path);
        sound_info full;
        // The uncut file's own reading is the reference: its data_offset divides the lengths that
        // must fail from those that must pass.
        ASSERT_EQ(info_of(whole_path, f.type, full), HOST_NO_ERR);
        for (size_t len = 0; len < whole.size(); ++len) {
            fixtures::write_file(cut_path, bytes(whole.begin(), whole.begin() + long(len)));
            sound_info info;
            const int16_t err = info_of(cut_path, f.type, info);
            SCOPED_TRACE("format " + std::to_string(f.sf_format) + " length " + std::to_string(len));
            // A cut exactly at data_offset counts as whole: the header is complete and the file
            // opens with a data_size of 0.
            if (len < size_t(full.data_offset)) {
                EXPECT_EQ(err, HOST_BAD_FORMAT_ERR);
                continue;
            }
            ASSERT_EQ(err, HOST_NO_ERR);
            EXPECT_EQ(info.data_offset, full.data_offset);
            const size_t there = len - size_t(full.data_offset);
            // In the 24-bit stereo file a frame is 6 bytes, so a cut that leaves 10 data bytes
            // must report 10 - 10 % 6 = 6. The sum takes everything after data_offset to be sound,
            // so it holds only while write_sound puts no chunk after the data.
            EXPECT_EQ(size_t(info.data_size), there - there % size_t(full.frame_size));
            EXPECT_EQ(info.frames * info.frame_size, info.data_size);
        }
    }
}

// Headers built byte by byte, each damaged or unsupported in one way.
bytes aiff(uint32_t channels, uint32_t bits, uint32_t rate_exponent_or_0 = 0) {
    writer comm;
    comm.u16(channels).u32(2).u16(bits).extended(8000);
    if (rate_exponent_or_0 != 0) {
        // Channels, frame count and bits take 2 + 4 + 2 bytes, so bytes 8 and 9 are the sign and
        // exponent word of the 80-bit rate. Only the exponent changes: 0x7FFF is the one kept for
        // infinities and NaNs, and 0x3FFE is one below the bias of 0x3FFF, which brings 8000's
        // mantissa to about 0.98.
        comm.b[8] = uint8_t(rate_exponent_or_0 >> 8);
        comm.b[9] = uint8_t(rate_exponent_or_0);
    }
    writer body;
    body.id("AIFF").chunk("COMM", comm.b).chunk("SSND", writer().u32(0).u32(0).u32(0).b);
    writer file;
    file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
    return file.b;
}

using test_bytes::riff;

bytes fmt(uint32_t tag, uint32_t channels, uint32_t bits, uint32_t rate = 8000) {
    writer w;
    w.big = false;
    // Bits are rounded up to whole bytes for the byte rate and block align, so 4 bits count as 1
    // byte and 24 as 3. The result is the plain 16-byte form, which extensible() builds on.
    w.u16(tag).u16(channels).u32(rate).u32(rate * channels * ((bits + 7) / 8)).u16(channels * ((bits + 7) / 8)).u16(bits);
    return w.b;
}

// CB is only the stated length of the extension. The 22 bytes it should count (2 of valid bits, 4
// of channel mask, 16 of GUID) are written whatever it says, so a CB of 10 tests the stated length
// and not a cut chunk.
bytes extensible(const bytes &guid, uint32_t cb = 22) {
    bytes f = fmt(0xFFFE, 1, 16);
    writer w;
    w.big = false;
    w.u16(cb).u16(16).u32(4);
    f.insert(f.end(), w.b.begin(), w.b.end());
    f.insert(f.end(), guid.begin(), guid.end());
    return f;
}

bytes next(uint32_t offset, uint32_t size, uint32_t encoding, uint32_t rate, uint32_t channels, size_t data) {
    writer w;
    w.id(".snd").u32(offset).u32(size).u32(encoding).u32(rate).u32(channels);
    // The header is six words, 24 bytes. An offset between 24 and 4096 is honoured with zero
    // padding, so 28 leaves a 4-byte gap before the data; any other is written in the header but
    // the data still starts at 24. That is how an offset of 5000 comes to point past the end of a
    // 24-byte file.
    w.b.resize(offset > 24 && offset < 4096 ? offset : 24, 0);
    w.b.resize(w.b.size() + data, 0x11);
    return w.b;
}

const bytes pcm_guid = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
// Differs from pcm_guid in the last byte alone, so a reader that compared only the leading format
// tag would wrongly take it for PCM.
const bytes odd_guid = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x72};

// The label is both the test's name and its file's name, so it must be unique and hold only
// letters, digits and underscores. A case that expects HOST_NO_ERR must set data_size, since the
// default of -1 would fail the comparison.
struct damaged_case {
    const char *label;
    bytes file;
    uint32_t type;
    int16_t code;
    int32_t data_size = -1;   // checked when the code is 0
};

// Two refusals are kept apart: HOST_BAD_FORMAT_ERR for a header that is damaged or contradicts
// itself, HOST_UNIMP_ERR for one that is well formed but holds an encoding, depth or container the
// reader does not take.
std::vector<damaged_case> damaged_cases() {
    const bytes data8(8, 0x22);
    std::vector<damaged_case> c;
    c.push_back({"aiff_zero_channels", aiff(0, 16), fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    // 0xFFFF is -1 in the signed 16-bit field that COMM uses for channels.
    c.push_back({"aiff_negative_channels", aiff(0xFFFF, 16), fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    c.push_back({"aiff_zero_bits", aiff(1, 0), fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    c.push_back({"aiff_40_bits", aiff(1, 40), fourcc("AIFF"), HOST_UNIMP_ERR});
    c.push_back({"aiff_rate_infinite", aiff(1, 16, 0x7FFF), fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    c.push_back({"aiff_rate_below_one", aiff(1, 16, 0x3FFE), fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    c.push_back({"aifc_ima4", test_bytes::aifc("ima4", 1, 16, 8000, 64, bytes(34, 0)), fourcc("AIFF"), HOST_UNIMP_ERR});
    c.push_back({"aifc_MAC3", test_bytes::aifc("MAC3", 1, 8, 8000, 6, bytes(2, 0)), fourcc("AIFF"), HOST_UNIMP_ERR});
    c.push_back({"aifc_GSM", test_bytes::aifc("GSM ", 1, 16, 8000, 160, bytes(33, 0)), fourcc("AIFF"), HOST_UNIMP_ERR});
    {
        // No SSND, and no COMM.
        writer body;
        body.id("AIFF").chunk("COMM", writer().u16(1).u32(1).u16(16).extended(8000).b);
        writer file;
        file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
        c.push_back({"aiff_no_ssnd", file.b, fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
        writer body2;
        body2.id("AIFF").chunk("SSND", writer().u32(0).u32(0).u16(0).b);
        writer file2;
        file2.id("FORM").u32(uint32_t(body2.size())).raw(body2.b);
        c.push_back({"aiff_no_comm", file2.b, fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
        // SSND's offset word points past its own chunk.
        writer body3;
        // After its two words this SSND holds 2 bytes, so an offset of 100 leaves no sample inside
        // it.
        body3.id("AIFF").chunk("COMM", writer().u16(1).u32(1).u16(16).extended(8000).b)
            .chunk("SSND", writer().u32(100).u32(0).u16(0).b);
        writer file3;
        file3.id("FORM").u32(uint32_t(body3.size())).raw(body3.b);
        c.push_back({"aiff_ssnd_offset_outside", file3.b, fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
        // AIFF-C whose COMM ends before the compression type.
        writer body4;
        // This COMM is the 18 bytes of plain AIFF (2 + 4 + 2 + 10), and AIFF-C expects its
        // compression type right after them.
        body4.id("AIFC").chunk("COMM", writer().u16(1).u32(1).u16(16).extended(8000).b)
            .chunk("SSND", writer().u32(0).u32(0).u16(0).b);
        writer file4;
        file4.id("FORM").u32(uint32_t(body4.size())).raw(body4.b);
        c.push_back({"aifc_comm_without_type", file4.b, fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    }
    {
        // Chunks in any order, odd sizes padded: SSND first, an odd chunk between.
        writer body;
        // SSND is 14 bytes: 8 for its two words, 2 skipped by the offset (0xEEEE) and 4 of sound,
        // hence the expected data_size of 4. COMM comes last, so it is found only if the walk goes
        // on past SSND and steps over the pad byte after the 5-byte ANNO.
        body.id("AIFF").chunk("SSND", writer().u32(2).u32(0).u16(0xEEEE).u32(0x01020304).b)
            .chunk("ANNO", bytes(5, 'a')).chunk("COMM", writer().u16(1).u32(2).u16(16).extended(8000).b);
        writer file;
        file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
        c.push_back({"aiff_ssnd_before_comm", file.b, fourcc("AIFF"), HOST_NO_ERR, 4});
    }
    c.push_back({"wave_zero_channels", riff({{"fmt ", fmt(1, 0, 16)}, {"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"wave_zero_bits", riff({{"fmt ", fmt(1, 1, 0)}, {"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"wave_zero_rate", riff({{"fmt ", fmt(1, 1, 16, 0)}, {"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"wave_adpcm", riff({{"fmt ", fmt(2, 1, 4)}, {"data", data8}}), fourcc("WAVE"), HOST_UNIMP_ERR});
    // Zero bits are damage under tag 1, as in wave_zero_bits, but here the unsupported tag must
    // decide first.
    c.push_back({"wave_mp3", riff({{"fmt ", fmt(0x55, 1, 0)}, {"data", data8}}), fourcc("WAVE"), HOST_UNIMP_ERR});
    c.push_back({"wave_float_16", riff({{"fmt ", fmt(3, 1, 16)}, {"data", data8}}), fourcc("WAVE"), HOST_UNIMP_ERR});
    // Fourteen bytes end just before the bits field, which sits at offset 14 of a 16-byte fmt.
    c.push_back({"wave_short_fmt", riff({{"fmt ", bytes(14, 1)}, {"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"wave_no_data", riff({{"fmt ", fmt(1, 1, 16)}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"wave_no_fmt", riff({{"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    // The frame size is not known until fmt is read, so the cut to whole frames has to wait until
    // the walk has seen both chunks.
    c.push_back({"wave_data_before_fmt", riff({{"data", data8}, {"LIST", bytes(3, 'x')}, {"fmt ", fmt(1, 2, 16)}}), fourcc("WAVE"), HOST_NO_ERR, 8});
    c.push_back({"wave_extensible_pcm", riff({{"fmt ", extensible(pcm_guid)}, {"data", data8}}), fourcc("WAVE"), HOST_NO_ERR, 8});
    c.push_back({"wave_extensible_unknown_guid", riff({{"fmt ", extensible(odd_guid)}, {"data", data8}}), fourcc("WAVE"), HOST_UNIMP_ERR});
    c.push_back({"wave_extensible_short", riff({{"fmt ", extensible(pcm_guid, 10)}, {"data", data8}}), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"rf64", riff({{"ds64", bytes(28, 0)}, {"fmt ", fmt(1, 1, 16)}, {"data", data8}}, "RF64"), fourcc("WAVE"), HOST_UNIMP_ERR});
    {
        // A chunk whose size runs far past the end hides everything after it.
        bytes f = riff({{"JUNK", bytes(4, 0)}, {"fmt ", fmt(1, 1, 16)}, {"data", data8}});
        // RIFF, its size and WAVE take 12 bytes and JUNK's id 4 more, so its size word is at 16.
        // Little-endian, it becomes 0xFFFFFFF0: added to position 20 in 32 bits it would wrap
        // round to 4 and send the walk backwards.
        f[16] = 0xF0; f[17] = 0xFF; f[18] = 0xFF; f[19] = 0xFF;
        c.push_back({"wave_chunk_past_end", f, fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    }
    {
        // Data sizes: past the end (clamped), 0 and 0xFFFFFFFF (streamed: to the end).
        for (const uint32_t stated : {1000u, 0u, 0xFFFFFFFFu}) {
            bytes f = riff({{"fmt ", fmt(1, 1, 16)}, {"data", bytes(7, 0x33)}});
            const size_t at = f.size() - 8 - 4;  // the data chunk's size word (7 bytes + pad before the end)
            f[at] = uint8_t(stated); f[at + 1] = uint8_t(stated >> 8); f[at + 2] = uint8_t(stated >> 16); f[at + 3] = uint8_t(stated >> 24);
            // 7 data bytes and a pad byte are there: 8 bytes, 4 frames.
            c.push_back({stated == 1000 ? "wave_data_past_end" : stated == 0 ? "wave_data_zero" : "wave_data_streamed", f, fourcc("WAVE"), HOST_NO_ERR, 8});
        }
    }
    {
        // Thousands of empty chunks before fmt: refused, not walked for ever.
        std::vector<std::pair<const char *, bytes>> chunks(5000, {"JUNK", bytes()});
        // Both chunks are intact and lie 5000 * 8 = 40000 bytes further on, so the refusal must
        // come from a limit on the walk and not from damage.
        chunks.push_back({"fmt ", fmt(1, 1, 16)});
        chunks.push_back({"data", data8});
        c.push_back({"wave_too_many_chunks", riff(chunks), fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    }
    c.push_back({"next_ok", next(28, 8, 3, 8000, 1, 8), fourcc("ULAW"), HOST_NO_ERR, 8});
    c.push_back({"next_g721", next(24, 8, 23, 8000, 1, 8), fourcc("ULAW"), HOST_UNIMP_ERR});
    c.push_back({"next_zero_channels", next(24, 8, 3, 8000, 0, 8), fourcc("ULAW"), HOST_BAD_FORMAT_ERR});
    c.push_back({"next_zero_rate", next(24, 8, 3, 0, 1, 8), fourcc("ULAW"), HOST_BAD_FORMAT_ERR});
    c.push_back({"next_offset_in_header", next(8, 8, 3, 8000, 1, 8), fourcc("ULAW"), HOST_BAD_FORMAT_ERR});
    c.push_back({"next_offset_past_end", next(5000, 8, 3, 8000, 1, 0), fourcc("ULAW"), HOST_BAD_FORMAT_ERR});
    // One byte each for two channels makes a 2-byte frame, so the 9 bytes present give 8.
    c.push_back({"next_size_unknown", next(24, 0xFFFFFFFF, 2, 8000, 2, 9), fourcc("ULAW"), HOST_NO_ERR, 8});
    c.push_back({"next_size_past_end", next(24, 100, 5, 8000, 1, 10), fourcc("ULAW"), HOST_NO_ERR, 8});
    // At 2 bytes a sample the frame would be 0x80000000 bytes, one more than a signed 32-bit value
    // can hold.
    c.push_back({"next_huge_channels", next(24, 8, 3, 8000, 0x40000000, 8), fourcc("ULAW"), HOST_BAD_FORMAT_ERR});
    c.push_back({"too_short_for_magic", bytes{'R', 'I'}, fourcc("WAVE"), HOST_BAD_FORMAT_ERR});
    c.push_back({"empty", bytes{}, fourcc("AIFF"), HOST_BAD_FORMAT_ERR});
    return c;
}

class DamagedTest : public testing::TestWithParam<damaged_case> {
protected:
    temp_folder dir{"cuedex-damaged"};
};

TEST_P(DamagedTest, GivesItsCode) {
    const damaged_case &c = GetParam();
    const std::string p = (dir / c.label).string();
    fixtures::write_file(p, c.file);
    sound_info info;
    ASSERT_EQ(info_of(p, c.type, info), c.code);
    if (c.code == HOST_NO_ERR) {
        EXPECT_EQ(info.data_size, c.data_size);
        // Added as size_t, because two large int32_t values could overflow before the comparison.
        EXPECT_LE(size_t(info.data_offset) + size_t(info.data_size), c.file.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DamagedTest, testing::ValuesIn(damaged_cases()),
                         [](const testing::TestParamInfo<damaged_case> &i) { return std::string(i.param.label); });

// Sound data that does not fit the record's 32-bit fields: a sparse file of
// more than 2 GiB whose data chunk really runs that far.
TEST(MalformedHeader, DataBeyondThirtyTwoBitsIsRefused) {
    temp_folder dir{"cuedex-huge"};
    bytes f = riff({{"fmt ", fmt(1, 1, 16)}, {"data", bytes()}});
    const size_t at = f.size() - 4;
    // 0xFFFFFFF0 and not 0xFFFFFFFF, which would mean a streamed file of unknown length.
    f[at] = 0xF0; f[at + 1] = 0xFF; f[at + 2] = 0xFF; f[at + 3] = 0xFF;
    const std::string p = (dir / "huge.wav").string();
    fixtures::write_file(p, f);
    // The header is 44 bytes, so 2^31 + 20 bytes of data are really there, past the 2^31 - 1 that
    // an int32_t holds. Extending with truncate leaves a hole, so filesystems with sparse files
    // store almost nothing.
    ASSERT_EQ(::truncate(p.c_str(), (off_t(1) << 31) + 64), 0);
    sound_info info;
    EXPECT_EQ(info_of(p, fourcc("WAVE"), info), HOST_UNIMP_ERR);
    // The same header with a size that fits is read.
    ASSERT_EQ(::truncate(p.c_str(), off_t(f.size()) + 1000), 0);
    EXPECT_EQ(info_of(p, fourcc("WAVE"), info), HOST_NO_ERR);
    // The stated size is still 0xFFFFFFF0; what counts is the size after clamping to the file.
    EXPECT_EQ(info.data_size, 1000);
}

TEST(MalformedHeader, FolderAndMissingFile) {
    temp_folder dir{"cuedex-folder"};
    sound_info info;
    EXPECT_EQ(info_of(dir.str(), fourcc("AIFF"), info), HOST_FNF_ERR);
    EXPECT_EQ(info_of((dir / "none").string(), fourcc("AIFF"), info), HOST_FNF_ERR);
    EXPECT_EQ(sndfile_info(nullptr, 0, fourcc("AIFF"), &info), HOST_PARAM_ERR);
    // No file x is made here, so HOST_PARAM_ERR rather than HOST_FNF_ERR shows that the null
    // record is caught before the file is looked for.
    EXPECT_EQ(sndfile_info("x", 0, fourcc("AIFF"), nullptr), HOST_PARAM_ERR);
}

}  // namespace
