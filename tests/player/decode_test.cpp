// The decoders alone, over every value an encoding can hold (all 256 codes
// of the one-byte encodings, all 65536 16-bit values) or a wide spread of
// them (24 and 32 bits, floats and doubles with their extremes), against
// libsndfile's sf_readf_float of a file libsndfile wrote around the same
// bytes (sf_write_raw).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "player/decode.h"
#include "tests/support/fixtures.h"

namespace {

using player::encoding;

// One row of the comparison: the container and subtype libsndfile is told to write, and the
// player's encoding that must read the same bytes alike. size is bytes per sample and must agree
// with enc, since both the generated bytes and the frame count are worked out from it.
struct decode_case {
    const char *label;
    int sf_format;
    encoding enc;
    int size;
};

// googletest finds this overload by argument type and prints the label where it would otherwise
// dump the struct's bytes.
void PrintTo(const decode_case &c, std::ostream *os) { *os << c.label; }

// The container fixes the byte order and sign convention of the raw bytes: AIFF is read big-endian
// with signed 8-bit samples, WAV little-endian with unsigned ones. A row that pairs an encoding
// with the other container would compare two different readings.
const decode_case decode_cases[] = {
    {"s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, encoding::s8, 1},
    {"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, encoding::u8, 1},
    {"s16be", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, encoding::s16be, 2},
    {"s16le", SF_FORMAT_WAV | SF_FORMAT_PCM_16, encoding::s16le, 2},
    {"s24be", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, encoding::s24be, 3},
    {"s24le", SF_FORMAT_WAV | SF_FORMAT_PCM_24, encoding::s24le, 3},
    {"s32be", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, encoding::s32be, 4},
    {"s32le", SF_FORMAT_WAV | SF_FORMAT_PCM_32, encoding::s32le, 4},
    {"f32be", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, encoding::f32be, 4},
    {"f32le", SF_FORMAT_WAV | SF_FORMAT_FLOAT, encoding::f32le, 4},
    {"f64be", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, encoding::f64be, 8},
    {"f64le", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, encoding::f64le, 8},
    {"ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, encoding::ulaw, 1},
    {"alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, encoding::alaw, 1},
};

// One-byte encodings answer false, which does no harm, as their only shift is 0 either way. A new
// big-endian encoding has to be listed here, or its chosen values would be laid out backwards.
bool big_endian(encoding e) {
    return e == encoding::s16be || e == encoding::s24be || e == encoding::s32be || e == encoding::f32be ||
           e == encoding::f64be;
}

// The samples' bytes, in the file's byte order.
std::vector<uint8_t> sample_bytes(const decode_case &c) {
    std::vector<uint8_t> out;
    auto put = [&](uint64_t v) {
        for (int i = 0; i < c.size; ++i) {
            // With size 3 and v = 0x123456, big-endian shifts by 16, 8, 0 and gives 12 34 56;
            // little-endian shifts by 0, 8, 16 and gives 56 34 12.
            const int shift = big_endian(c.enc) ? 8 * (c.size - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    // The fixed seed makes a reported sample index mean the same value on the next run.
    std::mt19937_64 rng(7);
    if (c.size == 1) {
        for (int v = 0; v < 256; ++v) put(static_cast<uint64_t>(v));
    } else if (c.size == 2) {
        for (int v = 0; v < 65536; ++v) put(static_cast<uint64_t>(v));
    } else if (c.enc == encoding::f32be || c.enc == encoding::f32le) {
        // Both zeros, the smallest subnormal, the smallest normal, values near the largest finite
        // float, and the infinities.
        const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, -1e-45f, 1.17549435e-38f, 3.4e38f, -3.4e38f,
                                 INFINITY, -INFINITY};
        for (float f : special) {
            uint32_t v;
            // Copies the bit pattern; a numeric conversion would lose fractions and the sign of
            // -0.0.
            std::memcpy(&v, &f, 4);
            put(v);
        }
        for (int i = 0; i < 50000; ++i) {
            // The 32 random bits give a fraction from -1 to 1, and the exponent runs from -10 to
            // 9, so magnitudes reach 512, well beyond full scale: a decoder that clipped would be
            // caught.
            const float f = std::ldexp(static_cast<float>(static_cast<int32_t>(rng())) / 2147483648.0f,
                                       static_cast<int>(rng() % 20) - 10);
            uint32_t v;
            std::memcpy(&v, &f, 4);
            put(v);
        }
    } else if (c.enc == encoding::f64be || c.enc == encoding::f64le) {
        // 5e-324 is too small for a float and rounds to zero, 1e-40 lands among the float
        // subnormals, and 1e300 overflows to infinity.
        const double special[] = {0.0, -0.0, 1.0, -1.0, 5e-324, 1e-40, 1e300, -1e300, INFINITY, -INFINITY};
        for (double d : special) {
            uint64_t v;
            std::memcpy(&v, &d, 8);
            put(v);
        }
        for (int i = 0; i < 50000; ++i) {
            // Random bits below the float's precision, so that the rounding
            // to float is what is tested.
            const double d = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())) / 9.2233720368547758e18,
                                        static_cast<int>(rng() % 8) - 4);
            uint64_t v;
            std::memcpy(&v, &d, 8);
            put(v);
        }
    } else {
        const uint64_t mask = c.size == 3 ? 0xFFFFFFull : 0xFFFFFFFFull;
        // mask is -1, mask >> 1 the largest positive sample and the one after it the most
        // negative. In 32 bits, 0x7FFFFF80 fits a float exactly, while 0x800000C0 lies halfway
        // between two floats and so tests the tie rule. In 24 bits the last two are cut to
        // 0xFFFF80 and 0x0000C0.
        const uint64_t edges[] = {0, 1, mask, mask >> 1, (mask >> 1) + 1, 0x7FFFFF80ull & mask, 0x800000C0ull & mask};
        for (uint64_t v : edges) put(v);
        for (int i = 0; i < 50000; ++i) put(rng() & mask);
    }
    return out;
}

class Decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(Decode, EqualsLibsndfileForEveryValue) {
    const decode_case &c = GetParam();
    const std::vector<uint8_t> bytes = sample_bytes(c);
    // The file is mono, so frames and samples are the same count: 131072 bytes of a 16-bit
    // encoding are 65536 frames.
    const int64_t n = static_cast<int64_t>(bytes.size()) / c.size;
    fixtures::temp_folder dir("cueplay-decode");
    const auto path = dir / "d.snd";
    {
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = 8000;
        info.format = c.sf_format;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        // The raw write stores the bytes unconverted, and counts bytes, not frames.
        ASSERT_EQ(sf_write_raw(f, bytes.data(), static_cast<sf_count_t>(bytes.size())),
                  static_cast<sf_count_t>(bytes.size()));
        // Closing completes the header and flushes the data, so it must come before the file is
        // opened again for reading.
        sf_close(f);
    }
    std::vector<float> ref(static_cast<size_t>(n));
    {
        SF_INFO info{};
        SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(sf_readf_float(f, ref.data(), n), n);
        sf_close(f);
    }
    std::vector<float> got(static_cast<size_t>(n));
    // The third argument is the size of one sample, not of a frame; then come the file's channels,
    // the frames, the output and the channels kept.
    player::decode_interleaved(c.enc, reinterpret_cast<const char *>(bytes.data()), c.size, 1,
                               static_cast<int32_t>(n), got.data(), 1);
    int bad = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Any NaN matches any other, whatever its payload. Everything else is compared by bits, so
        // that 0.0 and -0.0 count as different.
        const bool same = std::isnan(ref[i]) ? std::isnan(got[i]) : std::memcmp(&ref[i], &got[i], 4) == 0;
        // Every mismatch is counted, but only the first five are printed.
        if (!same && bad++ < 5)
            ADD_FAILURE() << c.label << ": sample " << i << ": " << got[i] << " instead of " << ref[i];
    }
    EXPECT_EQ(bad, 0);
    // The same frames decoded into outlets, backwards, as reverse play does.
    std::vector<float> back(static_cast<size_t>(n));
    // Output starts at the last element and steps by -1, so frame i lands at n - 1 - i.
    float *dst[1] = {back.data() + n - 1};
    player::decode_planar(c.enc, reinterpret_cast<const char *>(bytes.data()), c.size, 1,
                          static_cast<int32_t>(n), dst, 1, -1);
    for (int64_t i = 0; i < n; ++i)
        if (std::memcmp(&back[n - 1 - i], &got[i], 4) != 0 && bad++ < 5) ADD_FAILURE() << "backwards " << i;
    EXPECT_EQ(bad, 0);
}

// The decoders the player calls (vectors where the machine has them) write
// what the plain one-sample-at-a-time loops write, bit for bit, for runs of
// every length around the vectors' widths and every starting sample, mono,
// stereo and three channels, all channels kept or some dropped. Each run is
// copied into a block of exactly its size, so that a read or write past
// either end shows under ASan.
TEST_P(Decode, VectorsWriteWhatThePlainLoopsWrite) {
    const decode_case &c = GetParam();
    std::mt19937_64 rng(11);
    // The furthest read is 2 samples of start plus 41 frames of 3 channels, 8 bytes each: 16 + 984
    // = 1000 bytes, well inside the pool.
    std::vector<uint8_t> pool(4096);
    for (auto &b : pool) b = static_cast<uint8_t>(rng());
    int bad = 0;
    for (int32_t channels = 1; channels <= 3; ++channels) {
        for (int32_t used = 1; used <= channels; ++used) {
            // Zero frames is a case too: the decoders must accept it and touch nothing.
            for (int32_t n = 0; n <= 41; ++n) {
                // Moving the start changes which values fall at each position of a run, not its
                // alignment, since each run is a fresh copy.
                for (int32_t start = 0; start < 3; ++start) {
                    const size_t bytes = static_cast<size_t>(n * channels * c.size);
                    std::vector<uint8_t> run(pool.begin() + start * c.size, pool.begin() + start * c.size + bytes);
                    const char *src = reinterpret_cast<const char *>(run.data());
                    const auto *usrc = run.data();
                    // Into outlets.
                    std::vector<std::vector<float>> got(used, std::vector<float>(n)), want = got;
                    // Three pointers are enough because used is at most 3; only the first used of
                    // them are set.
                    float *g[3], *w[3];
                    for (int32_t ch = 0; ch < used; ++ch) g[ch] = got[ch].data(), w[ch] = want[ch].data();
                    player::decode_planar(c.enc, src, c.size, channels, n, g, used, 1);
                    player::detail::planar_plain(c.enc, usrc, c.size, channels, n, w, used, 1);
                    // The length is checked first because an empty vector's data() may be null.
                    // Random bytes can form NaNs, and here even those must agree bit for bit.
                    for (int32_t ch = 0; ch < used; ++ch)
                        if (n > 0 && std::memcmp(got[ch].data(), want[ch].data(), 4 * size_t(n)) != 0 && bad++ < 5)
                            ADD_FAILURE() << c.label << " planar: " << channels << " channels, " << used
                                          << " kept, " << n << " frames, from " << start << ", channel " << ch;
                    // Into a window.
                    std::vector<float> gi(static_cast<size_t>(n * used)), wi = gi;
                    player::decode_interleaved(c.enc, src, c.size, channels, n, gi.data(), used);
                    player::detail::interleaved_plain(c.enc, usrc, c.size, channels, n, wi.data(), used);
                    if (n > 0 && std::memcmp(gi.data(), wi.data(), gi.size() * 4) != 0 && bad++ < 5)
                        ADD_FAILURE() << c.label << " interleaved: " << channels << " channels, " << used
                                      << " kept, " << n << " frames, from " << start;
                }
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Player, Decode, ::testing::ValuesIn(decode_cases),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

TEST(PlayerEncodings, FromTheEntrysFormatWords) {
    // Packs four characters, first one highest: "NONE" becomes 0x4E4F4E45. The array of 5 leaves
    // room for the terminator, so a code of another length does not compile.
    const auto code = [](const char (&s)[5]) {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
               uint32_t(uint8_t(s[3]));
    };
    // Integer samples are big-endian unless flagged otherwise; the unsigned flag is accepted for
    // one byte and refused for two. The byte-order flag makes no difference to one-byte samples,
    // and a size that does not suit its format gives none.
    struct row {
        uint32_t format;
        int32_t extra;
        int32_t size;
        encoding want;
    } rows[] = {
        {code("NONE"), 0, 1, encoding::s8},
        {code("NONE"), SOUND_LITTLE_ENDIAN | SOUND_UNSIGNED, 1, encoding::u8},
        {code("NONE"), SOUND_UNSIGNED, 1, encoding::u8},
        {code("NONE"), SOUND_UNSIGNED, 2, encoding::none},
        {code("NONE"), 0, 2, encoding::s16be},
        {code("NONE"), SOUND_LITTLE_ENDIAN, 3, encoding::s24le},
        {code("NONE"), 0, 4, encoding::s32be},
        {code("NONE"), 0, 5, encoding::none},
        {code("fl32"), SOUND_LITTLE_ENDIAN, 4, encoding::f32le},
        {code("fl32"), 0, 8, encoding::none},
        {code("fl64"), 0, 8, encoding::f64be},
        {code("ulaw"), 0, 1, encoding::ulaw},
        {code("alaw"), SOUND_LITTLE_ENDIAN, 1, encoding::alaw},
        {code("ima4"), 0, 2, encoding::none},
    };
    for (const row &r : rows)
        EXPECT_EQ(player::encoding_of(r.format, r.extra, r.size), r.want)
            << std::hex << r.format << " " << r.extra << " " << r.size;
}

}  // namespace
