// The load pipeline as a whole: nothing on the main thread waits for a read,
// and many loads in flight at once, across objects that share files and
// reload the same cues, all end with the right bytes and nothing left out.
#include <map>
#include <random>

#include "cues/load_pipeline.h"
#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

class Pipeline : public CueTest {};

TEST_F(Pipeline, TheMainThreadGoesOnWhileAReadIsHeld) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    void *x = make("first");
    void *y = make("second");
    rt::hold_reads(true);
    send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});

    // Other messages are handled meanwhile, "open" with its own read among
    // them.
    send(x, "print");
    send(y, "open", {S("g.wav")});
    EXPECT_EQ(static_cast<cuedex *>(y)->first_cue.count, 12000);
    EXPECT_FALSE(rt::sync(0.2));
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cue_ready(c), 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"cuedex~ first cues:", "  2 none start 0.00 end 0.00"}));

    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    EXPECT_EQ(cue_ready(c), 1);
    EXPECT_EQ(cue_loading(c), 0);
    const std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    expect_values(r[0], "preload", {2, "f.aiff", 100, 300, 1, 1});
    expect_cue_bytes(c, bytes_of("f.aiff"));
}

// A request for a cue whose read has started is accepted and supersedes the
// older load: the older is reported at once as not taken, its read still
// runs (the flags stay up until the last load on them ends), and the cue
// ends holding the newer one.
TEST_F(Pipeline, ARequestForACueThatIsLoadingSupersedesTheOlderLoad) {
    write_f();
    void *x = make();
    rt::hold_reads(true);
    send(x, "preload", {L(2), S("f.aiff"), F(100)});
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    // Not a measurement: the scheduler thread starts the read at once, and
    // this only waits until it has.
    for (int i = 0; i < 10000 && cue_loading(c) == 0; ++i) rt::sync(0.001);
    ASSERT_EQ(cue_loading(c), 1);
    EXPECT_EQ(file_busy(static_cast<cuedex *>(x)->files), 1);
    send(x, "preload", {L(2), S("f.aiff"), F(200)});
    std::vector<report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    expect_values(r[0], "preload_error", {2, "none", 0, 0, 0, 1});
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    r = reports();
    ASSERT_EQ(r.size(), 2u);
    expect_values(r[1], "preload", {2, "f.aiff", 200, 0, 0, 1});
    EXPECT_EQ(c->start_offset, 400);
    EXPECT_EQ(cue_loading(c), 0);
    EXPECT_EQ(file_busy(static_cast<cuedex *>(x)->files), 0);
    EXPECT_EQ(book_pending(c), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Pipeline, ABackReadOfNoBytesStillEndsTheLoad) {
    write_f();
    void *x = make();
    send(x, "preload", {L(4), S("f.aiff"), F(20), F(0), L(1)});
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 4);
    EXPECT_EQ(c->back_count, 0);
    EXPECT_NE(c->back_buffer, nullptr);
    EXPECT_EQ(cue_ready(c), 1);
    ASSERT_EQ(reports().size(), 1u);
}

TEST_F(Pipeline, MalformedHandOffsAreIgnored) {
    host_atom wrong = L(5);
    load_start(nullptr, nullptr, 0, nullptr);
    load_start(nullptr, nullptr, 1, &wrong);
    load_install(nullptr, nullptr, 0, nullptr);
    load_install(nullptr, nullptr, 1, &wrong);
    host_atom no_request[2] = {};
    no_request[0].a_type = ATOM_OBJECT;
    load_install(nullptr, nullptr, 2, no_request);
    EXPECT_TRUE(sync());
    EXPECT_TRUE(lines().empty());
}

// Hundreds of preloads in flight over three objects that share files, with reloads of the same cues, back buffers, faults and reads held
// back now and then; the generator starts from a fixed value.
TEST_F(Pipeline, ManyLoadsInFlightAllEndRight) {
    struct sound {
        const char *name;
        int format, channels, rate, frames;
    };
    const sound sounds[] = {
        {"mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1000, 4000},
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 16000},
        {"wide.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3, 2000, 9000},
        {"tone.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 4000, 6000},
    };
    std::map<std::string, fixtures::bytes> contents;
    for (const sound &s : sounds) {
        write(s.name, s.format, s.channels, s.rate, s.frames);
        contents[s.name] = bytes_of(s.name);
    }
    const int open_before = rt::open_file_count();

    std::mt19937 gen(20260);
    auto pick = [&](uint32_t n) { return static_cast<int32_t>(gen() % n); };
    std::vector<void *> objects = {make("a", 20160), make("b", 40320), make("c", 20160)};
    send(objects[0], "open", {S("mono.aiff")});

    int preloads = 0;
    for (int round = 0; round < 40; ++round) {
        if (round % 10 == 3) rt::hold_reads(true);
        if (round % 10 == 6) rt::hold_reads(false);
        if (round % 13 == 5) rt::fault_read(1 + pick(4));
        for (void *x : objects) {
            for (int k = 0; k < 3; ++k) {
                std::vector<host_atom> a = {L(2 + pick(6))};
                // a and b use the first three files, c the last two.
                const int file = (x == objects[2]) ? 2 + pick(2) : pick(3);
                a.push_back(S(sounds[file].name));
                a.push_back(F(static_cast<float>(pick(3000))));
                a.push_back(F(pick(3) == 0 ? 0.0f : static_cast<float>(pick(4000))));
                a.push_back(L(pick(2)));
                rt::send_message(x, gensym("preload"), static_cast<int>(a.size()), a.data());
                ++preloads;
            }
        }
        rt::run_main_queue();
    }
    rt::hold_reads(false);
    ASSERT_TRUE(sync());
    rt::fault_read_off();

    EXPECT_EQ(preloads, 360);
    const std::vector<report> r = reports();
    EXPECT_LE(static_cast<int>(r.size()), preloads);
    EXPECT_GT(r.size(), 0u);
    for (void *x : objects) {
        ASSERT_NE(static_cast<cuedex *>(x)->cues, nullptr);
        for (cue_record *c = static_cast<cuedex *>(x)->cues; c; c = c->next) {
            SCOPED_TRACE(c->number);
            EXPECT_EQ(cue_loading(c), 0);
            EXPECT_EQ(book_pending(c), 0);
            if (c->file == nullptr) continue;  // every load of it failed
            EXPECT_EQ(cue_ready(c), 1);
            EXPECT_EQ(c->buffer_size, static_cast<cuedex *>(x)->buffer_size);
            EXPECT_LE(c->count, c->buffer_size);
            EXPECT_EQ(c->count % (c->file->sample_size * c->file->channels), 0);
            expect_cue_bytes(c, contents[c->file->name->s_name]);
        }
        for (file_entry *f = static_cast<cuedex *>(x)->files; f; f = f->next) {
            EXPECT_EQ(file_busy(f), 0);
            EXPECT_EQ(book_pending(f), 0);
            EXPECT_EQ(book_release(f), 0);
        }
    }
    for (void *x : objects) rt::free_object(x);
    ASSERT_TRUE(sync());
    expect_memory_as_before();
    EXPECT_EQ(rt::open_file_count(), open_before);
}

}  // namespace
}  // namespace cuetest

namespace cuetest {
namespace {

// Two preloads of one cue accepted before its first read starts, the older
// with a back read queued behind the newer one's first read: twenty rounds,
// and every one ends with the newer load in the cue, the older reported at
// once as not taken, the newer reported when installed, nothing else.
TEST_F(Pipeline, TheNewestAcceptedPreloadOfACueWins) {
    write_f();
    void *x = make();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        clear_reports();
        rt::hold_reads(true);
        send(x, "preload", {L(2), S("f.aiff"), F(100), F(300), L(1)});
        send(x, "preload", {L(2), S("f.aiff"), F(200), F(300), L(0)});
        // Not a measurement: this only waits until both first reads wait.
        for (int i = 0; i < 10000 && rt::held_read_count() < 2; ++i) rt::sync(0.001);
        ASSERT_EQ(rt::held_read_count(), 2);
        rt::hold_reads(false);
        ASSERT_TRUE(sync());
        cue_record *c = find_cue(x, 2);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->start_ms, 200.0f);
        EXPECT_EQ(c->start_offset, 400);
        EXPECT_EQ(c->back_flag, 0);
        EXPECT_EQ(c->back_buffer, nullptr);
        EXPECT_EQ(cue_ready(c), 1);
        expect_cue_bytes(c, bytes_of("f.aiff"));
        const std::vector<report> r = reports();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].selector, "preload_error");
        expect_values(r[1], "preload", {2, "f.aiff", 200, 300, 0, 1});
        EXPECT_EQ(book_size(), 0u);
        send(x, "clear");
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace cuetest
