// The audio thread's checks: an allocation or a blocking lock made there is
// a fault, printed by the main thread as an "error: host: " line; a run of
// well-behaved objects has none.
#include "tests/audio/audio_fixture.h"

namespace {

#ifdef CUERT_AUDIO_CHECKS
// A constant as well as a macro, so that the tests below compile in both kinds of build and decide
// at run time whether to skip.
constexpr bool checked = true;
#else
constexpr bool checked = false;
#endif
// malloc is checked only where no sanitizer intercepts it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool malloc_checked = false;
#else
constexpr bool malloc_checked = checked;
#endif

// has_line compares whole lines, so these must match the printed text exactly. The cases below
// keep their addresses, not copies.
const std::string alloc_fault = "error: host: an allocation on the audio thread";
const std::string lock_fault = "error: host: a blocking lock on the audio thread";

// One way to err on the audio thread, with the line it must cause and whether the block runs in
// real time or in a render.
struct fault_case {
    const char *name;
    const char *message;  // to testsig~
    const std::string *want;
    bool realtime;
    bool needs_malloc_check = false;
};

// googletest finds this by its name and argument type and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class FaultCases : public AudioTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FaultCases, IsReportedOnceByTheMainThread) {
    if (!checked) GTEST_SKIP() << "this build does not check the audio thread";
    const fault_case &c = GetParam();
    if (c.needs_malloc_check && !malloc_checked) GTEST_SKIP() << "malloc is the sanitizer's here";
    void *x = make(2);
    ASSERT_NE(x, nullptr);
    std::string err;
    if (c.realtime) {
        ASSERT_TRUE(rt::dsp_start(&err)) << err;
    }
    // Taken before the message goes out, because in real time the audio thread may err before send
    // returns. The tests compare differences, so faults counted earlier in the process do not
    // matter.
    const int64_t before = rt::audio_fault_count();
    send(x, c.message);
    if (c.realtime) {
        // Real time gives no fixed moment for the fault, so the count is polled; a render has run
        // all its blocks by the time it returns.
        ASSERT_TRUE(run_until([&] { return rt::audio_fault_count() > before; }));
        rt::dsp_stop();
    } else {
        ASSERT_TRUE(rt::audio_render(0.01, &err)) << err;
    }
    // The audio thread does not print; the line appears when the main thread runs its queue, so
    // this must come before take_lines.
    rt::run_main_queue();
    const std::vector<std::string> lines = take_lines();
    EXPECT_TRUE(has_line(lines, *c.want)) << "printed: " << ::testing::PrintToString(lines);
    // The 0.01 s render runs 7 blocks, yet the count may rise by just 1: a fault must be neither
    // repeated nor counted twice.
    EXPECT_EQ(rt::audio_fault_count() - before, 1) << "the class errs in one block only";
}

// The last field marks the malloc cases, which are skipped under a sanitizer. The lambda makes
// each case's name the end of its test name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AudioThread, FaultCases,
                         ::testing::Values(fault_case{"allocation_in_render", "alloc", &alloc_fault, false},
                                           fault_case{"lock_in_render", "lock", &lock_fault, false},
                                           fault_case{"allocation_in_real_time", "alloc", &alloc_fault, true},
                                           fault_case{"lock_in_real_time", "lock", &lock_fault, true},
                                           fault_case{"malloc_in_render", "malloc", &alloc_fault, false, true},
                                           fault_case{"malloc_in_real_time", "malloc", &alloc_fault, true, true}),
                         [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

TEST_F(AudioTest, WellBehavedObjectsRunWithoutAFault) {
    std::string err;
    const int64_t before = rt::audio_fault_count();
    std::vector<void *> objects;
    // The objects have 1, 2 or 3 channels in turn, so the mix has sources of unequal width.
    for (int i = 0; i < 16; ++i) objects.push_back(make(1 + i % 3));
    const auto file = dir_ / "clean.wav";
    ASSERT_TRUE(rt::record_start(file.string(), nullptr, &err)) << err;
    ASSERT_TRUE(rt::audio_render(0.05, &err)) << err;
    send(objects[3], "wait", {long_atom(5)});
    ASSERT_TRUE(rt::audio_render(0.05, &err)) << err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    const int64_t b = rt::audio_state().blocks;
    for (int i = 0; i < 40; ++i) {
        send(objects[static_cast<size_t>(i % 16)], "int", {long_atom(i)});
        // At i = 0, 10, 20 and 30 the objects in slots 0, 10, 4 and 14 are freed while audio runs.
        // Each slot is refilled at once, because later rounds return to it: i = 16 sends to slot 0
        // again.
        if (i % 10 == 0) rt::free_object(objects[static_cast<size_t>(i % 16)]), objects[static_cast<size_t>(i % 16)] = make(2);
    }
    // Fifty more blocks, about 73 ms of audio, give the engine time to run with the replaced
    // objects before the count is compared.
    ASSERT_TRUE(run_until([&] { return rt::audio_state().blocks > b + 50; }));
    rt::record_stop();
    rt::dsp_stop();
    EXPECT_EQ(rt::audio_fault_count(), before);
    // Stricter than the fault count: no message of any kind may have been printed.
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(AudioTest, TheMainThreadIsNeverTheAudioThread) {
    // Outside a block, even during a render's waits, the main thread's own
    // allocations are not faults.
    std::string err;
    void *x = make(1);
    send(x, "wait", {long_atom(5)});
    const int64_t before = rt::audio_fault_count();
    ASSERT_TRUE(rt::audio_render(0.01, &err)) << err;
    // Rendering must not leave the calling thread marked as the audio thread, or its later
    // allocations would count as faults.
    EXPECT_FALSE(rt::on_audio_thread());
    EXPECT_EQ(rt::audio_fault_count(), before);
}

}  // namespace
