// The ramps (player/envelope.h): a move applied a block at a time gives,
// bit for bit, the gains next() gives frame by frame, across the points
// where the rotation takes a fresh cosine (every 1024 frames), and both
// follow the raised cosine the room promises.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "player/envelope.h"

namespace {

TEST(Ramp, AppliedInBlocksItIsTheFrameByFrameMoveBitForBit) {
    struct move_case {
        float from, to;
        int32_t frames, block;
    };
    const move_case cases[] = {{1, 0, 1, 64},       {0, 1, 63, 64},       {1, 0, 64, 64},
                               {0.25f, 2, 1500, 37}, {1, 0, 3000, 64},     {0.5f, 0.125f, 5000, 1},
                               {0, 1, 48000, 128},   {2, 0, 2049, 2049}};
    for (const move_case &mc : cases) {
        player::ramp by_frame, by_block;
        by_frame.go(mc.from, 0);
        by_block.go(mc.from, 0);
        by_frame.go(mc.to, mc.frames);
        by_block.go(mc.to, mc.frames);
        const int32_t total = mc.frames + 10;
        std::vector<float> ones(static_cast<size_t>(total), 1.0f);
        for (int32_t k = 0; k < total; k += mc.block) {
            const int32_t n = total - k < mc.block ? total - k : mc.block;
            float *outs[1] = {ones.data() + k};
            by_block.apply(outs, 1, n);
        }
        int bad = 0;
        for (int32_t k = 0; k < total; ++k) {
            const float want = by_frame.next();
            if (ones[static_cast<size_t>(k)] != want && bad++ < 3)
                ADD_FAILURE() << mc.frames << " frames, blocks of " << mc.block << ", frame " << k << ": "
                              << ones[static_cast<size_t>(k)] << " instead of " << want;
            const double x = static_cast<double>(k + 1) / mc.frames;
            const double shape = k + 1 >= mc.frames ? mc.to : mc.from + (mc.to - mc.from) * 0.5 * (1.0 - std::cos(3.14159265358979323846 * x));
            if (std::fabs(want - shape) > 1e-6 && bad++ < 3)
                ADD_FAILURE() << mc.frames << " frames, frame " << k << ": " << want << " off the shape " << shape;
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(by_block.value, mc.to);
        EXPECT_FALSE(by_block.moving());
    }
}

// A mono or stereo block is multiplied as its gains are made, a wider one
// after; either way each channel gets the same gains, the product of its
// own sample (not of a one) with next()'s gain, block after block, and a
// move that ends within a block leaves the rest at the end gain.
TEST(Ramp, EveryChannelOfABlockGetsTheFrameByFrameGainsBitForBit) {
    for (int32_t used : {1, 2, 3}) {
        for (int32_t block : {64, 37, 1}) {
            player::ramp by_frame, by_block;
            by_frame.go(0.75f, 0);
            by_block.go(0.75f, 0);
            by_frame.go(0.125f, 2500);
            by_block.go(0.125f, 2500);
            const int32_t total = 2600;
            std::vector<std::vector<float>> chans(static_cast<size_t>(used));
            for (int32_t ch = 0; ch < used; ++ch)
                for (int32_t k = 0; k < total; ++k)
                    chans[static_cast<size_t>(ch)].push_back(std::sin(0.01f * static_cast<float>(k * (ch + 1))) + 0.5f);
            const std::vector<std::vector<float>> before = chans;
            for (int32_t k = 0; k < total; k += block) {
                const int32_t n = total - k < block ? total - k : block;
                float *outs[3];
                for (int32_t ch = 0; ch < used; ++ch) outs[ch] = chans[static_cast<size_t>(ch)].data() + k;
                by_block.apply(outs, used, n);
            }
            int bad = 0;
            for (int32_t k = 0; k < total; ++k) {
                const float g = by_frame.next();
                for (int32_t ch = 0; ch < used; ++ch) {
                    const float want = before[static_cast<size_t>(ch)][static_cast<size_t>(k)] * g;
                    const float got = chans[static_cast<size_t>(ch)][static_cast<size_t>(k)];
                    if (got != want && bad++ < 3)
                        ADD_FAILURE() << used << " channels, blocks of " << block << ", channel " << ch << ", frame " << k
                                      << ": " << got << " instead of " << want;
                }
            }
            EXPECT_EQ(bad, 0);
            EXPECT_EQ(by_block.value, 0.125f);
        }
    }
}

}  // namespace
