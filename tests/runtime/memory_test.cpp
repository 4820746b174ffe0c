// The accounted allocator pairs: faults reported once, blocks still out at
// stop, injected allocation failures.
#include <cstdio>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace {

// Prints a pointer with %p. The tests compare whole report lines, so the text has to match the
// allocator's own rendering of the address exactly.
std::string addr(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

using alloc_fn = char *(*)(int32_t);
using free_fn = void (*)(void *, int32_t);

// Holding the two functions as pointers lets a test take a block from one pair and give it to the
// other. The name is the one a report uses for the function that made the block.
struct pair_of {
    const char *name;
    alloc_fn get;
    free_fn give;
};
const pair_of general{"getbytes", &getbytes, &freebytes};
const pair_of audio{"t_getbytes", &t_getbytes, &t_freebytes};

class Memory : public RuntimeTest {
protected:
    // Summed over both pools, so a block made by one pair and given to the other must still bring
    // the total back to where it was.
    int64_t blocks_out() { return rt::general_memory().blocks + rt::audio_memory().blocks; }
    int64_t bytes_out() { return rt::general_memory().bytes + rt::audio_memory().bytes; }
};

TEST_F(Memory, BlocksAreZeroedAndAccountedPerPair) {
    // Counts are compared with these starting values, not with zero, so blocks already out do not
    // matter.
    const rt::pool_stats g = rt::general_memory(), a = rt::audio_memory();
    char *p = getbytes(10);
    char *q = t_getbytes(30);
    ASSERT_TRUE(p && q);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(rt::general_memory().blocks, g.blocks + 1);
    EXPECT_EQ(rt::general_memory().bytes, g.bytes + 10);
    EXPECT_EQ(rt::audio_memory().bytes, a.bytes + 30);
    freebytes(p, 10);
    t_freebytes(q, 30);
    EXPECT_EQ(rt::general_memory().blocks, g.blocks);
    EXPECT_EQ(rt::audio_memory().bytes, a.bytes);
    EXPECT_TRUE(take_lines().empty());
}

// One row is one mismatched round trip: size bytes from made_by, handed to given_to as given_size.
struct wrong_return {
    const char *what;
    const pair_of *made_by;
    int32_t size;
    const pair_of *given_to;
    int32_t given_size;
};

// One fault gives one line, and the block is still freed, once: the pools
// are back where they were and stop does not report it again.
TEST_F(Memory, AWronglyGivenBackBlockIsReportedOnceAndFreed) {
    // In the last row both differ: 24 bytes from t_getbytes go to freebytes as 12, and the line
    // must name freebytes with 12 and t_getbytes with 24.
    const wrong_return cases[] = {
        {"size", &general, 16, &general, 8},
        {"pair", &general, 16, &audio, 16},
        {"both", &audio, 24, &general, 12},
    };
    for (const auto &c : cases) {
        const int64_t blocks = blocks_out(), bytes = bytes_out(), faults = rt::memory_faults();
        char *p = c.made_by->get(c.size);
        c.given_to->give(p, c.given_size);
        // The block is already freed here; p is only printed, never read through.
        EXPECT_EQ(take_lines(),
                  std::vector<std::string>{"error: host: " + std::string(c.given_to == &general ? "freebytes" : "t_freebytes") +
                                           ": block " + addr(p) + " given back with size " + std::to_string(c.given_size) +
                                           " was made by " + c.made_by->name + " with size " + std::to_string(c.size)})
            << c.what;
        EXPECT_EQ(blocks_out(), blocks) << c.what;
        EXPECT_EQ(bytes_out(), bytes) << c.what;
        EXPECT_EQ(rt::memory_faults(), faults + 1) << c.what;
    }
}

TEST_F(Memory, BlocksGivenBackTwiceOrNeverGivenOutAreReportedAndNotTouched) {
    char *p = getbytes(8);
    freebytes(p, 8);
    // Drops earlier lines so that the next check sees the second give-back alone. No getbytes may
    // come between the two calls, since a freed block can be handed out again and giving it back
    // would then be correct.
    take_lines();
    const int64_t blocks = blocks_out();
    freebytes(p, 8);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: host: freebytes: block " + addr(p) +
                                                     " (size 8) was already given back"});
    // Stack memory, so no pool ever gave it out. The last byte is checked afterwards to show that
    // the refused call left the contents alone.
    char local[4] = {1, 2, 3, 4};
    t_freebytes(local, 4);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: host: t_freebytes: block " + addr(local) +
                                                     " (size 4) was never given out"});
    EXPECT_EQ(local[3], 4);
    t_freebytes(nullptr, 4);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: host: t_freebytes: null block (size 4)"});
    EXPECT_EQ(blocks_out(), blocks);
}

TEST_F(Memory, SizesThatAreNotPositiveGiveNull) {
    const int64_t faults = rt::memory_faults();
    EXPECT_EQ(getbytes(0), nullptr);
    EXPECT_EQ(t_getbytes(-5), nullptr);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"error: host: getbytes: bad size 0",
                                                      "error: host: t_getbytes: bad size -5"}));
    EXPECT_EQ(rt::memory_faults(), faults + 2);
}

TEST_F(Memory, TheNthAllocationOfEitherPairFails) {
    // One count runs across both pairs: a is the first, b the second, c the third and fails. d
    // succeeds, so the failure happens once.
    rt::fault_alloc(3);
    char *a = getbytes(4);
    char *b = t_getbytes(4);
    char *c = getbytes(4);
    char *d = t_getbytes(4);
    EXPECT_TRUE(a && b && d);
    EXPECT_EQ(c, nullptr);
    freebytes(a, 4);
    t_freebytes(b, 4);
    t_freebytes(d, 4);

    // Armed for the very next allocation, then switched off before one is made, so e must succeed.
    rt::fault_alloc(1);
    rt::fault_alloc_off();
    char *e = getbytes(4);
    EXPECT_NE(e, nullptr);
    freebytes(e, 4);
    EXPECT_TRUE(take_lines().empty()) << "an injected failure is not a fault of the caller";
}

TEST_F(Memory, BlocksStillOutAtStopAreReportedOnceEach) {
    std::vector<char *> kept;
    // Even i comes from getbytes, odd from t_getbytes, with sizes 10 to 31: 22 blocks, 451 bytes.
    // Stop names the first 20 and sums up the other 2 in one more line, hence 21.
    for (int i = 0; i < 22; ++i) kept.push_back(i % 2 ? t_getbytes(10 + i) : getbytes(10 + i));
    take_lines();
    rt::stop();
    std::vector<std::string> lines = take_lines();
    ASSERT_EQ(lines.size(), 21u);
    // In the order they were given out.
    EXPECT_EQ(lines[0], "error: host: getbytes: block " + addr(kept[0]) + " of size 10 was never given back");
    EXPECT_EQ(lines[1], "error: host: t_getbytes: block " + addr(kept[1]) + " of size 11 was never given back");
    EXPECT_EQ(lines[20], "error: host: 2 more blocks were never given back (22 blocks, 451 bytes in all)");

    // The blocks are still out during this second run, yet its stop must not list them again.
    rt::start();
    rt::stop();
    EXPECT_TRUE(take_lines().empty()) << "blocks reported twice";
    rt::start();
    // Blocks from before the restarts can still be given back without a report, provided pair and
    // size match those they were made with.
    for (int i = 0; i < 22; ++i) (i % 2 ? t_freebytes : freebytes)(kept[i], 10 + i);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(Memory, ThreadsShareThePoolsSafely) {
    const int64_t blocks = blocks_out(), bytes = bytes_out();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Threads with odd t use the t_getbytes pair, the others getbytes, so two threads contend
        // for each pool. Each takes all 200 blocks before giving any back.
        threads.emplace_back([t] {
            std::vector<char *> mine;
            for (int i = 0; i < 200; ++i) mine.push_back((t % 2 ? t_getbytes : getbytes)(1 + i));
            for (int i = 0; i < 200; ++i) (t % 2 ? t_freebytes : freebytes)(mine[i], 1 + i);
        });
    }
    // The totals are only settled once every thread has finished.
    for (auto &th : threads) th.join();
    EXPECT_EQ(blocks_out(), blocks);
    EXPECT_EQ(bytes_out(), bytes);
    EXPECT_TRUE(take_lines().empty());
}

}  // namespace
