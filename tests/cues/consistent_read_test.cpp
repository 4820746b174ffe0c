// read_cue, the players' way to read a cue while the main thread installs
// loads into it: the sequence protocol on hand-made records, and reader
// threads against real installs and real "open"s.
#include <atomic>
#include <thread>

#include "tests/cues/cue_test.h"

namespace cuetest {
namespace {

cue_record blank_cue(int32_t number) {
    cue_record c;
    std::memset(&c, 0, sizeof c);
    c.number = number;
    return c;
}

// The protocol itself, whatever the word starts from (a record another
// class made may hold anything in what was padding).
TEST(ReadCue, AWindowHidesTheCueAndItsEndShowsOneWholeInstall) {
    for (const uint32_t start : {0u, 1u, 2u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        cue_record c = blank_cue(2);
        c.sequence = start;
        cue_view v{};
        EXPECT_FALSE(read_cue(&c, &v));  // never installed: ready 0

        const uint32_t odd = begin_cue_write(&c);
        EXPECT_EQ(odd & 1u, 1u);
        put_field(c.count, int32_t{400});
        put_field(c.start_ms, 100.0f);
        put_field(c.factor, 2.0);
        EXPECT_FALSE(read_cue(&c, &v));  // mid-copy: odd
        end_cue_write(&c, odd, 1);
        EXPECT_EQ(c.sequence & 1u, 0u);
        EXPECT_NE(c.sequence, start);

        ASSERT_TRUE(read_cue(&c, &v));
        EXPECT_EQ(v.count, 400);
        EXPECT_EQ(v.start_ms, 100.0f);
        EXPECT_EQ(v.factor, 2.0);
        EXPECT_EQ(v.number, 2);
        EXPECT_EQ(v.sequence, c.sequence);

        // A window that ends not ready (a retired cue) is never read.
        const uint32_t again = begin_cue_write(&c);
        end_cue_write(&c, again, 0);
        EXPECT_FALSE(read_cue(&c, &v));
    }
    EXPECT_FALSE(read_cue(nullptr, nullptr));
}

TEST(ReadCue, CueOneIsReadyWhileItNamesAFile) {
    cue_record c = blank_cue(1);
    cue_view v{};
    file_entry *some = reinterpret_cast<file_entry *>(&c);  // only compared
    uint32_t odd = begin_cue_write(&c);
    end_cue_write(&c, odd, 0);
    EXPECT_FALSE(read_cue(&c, &v));
    odd = begin_cue_write(&c);
    put_field(c.file, some);
    end_cue_write(&c, odd, 0);
    ASSERT_TRUE(read_cue(&c, &v));
    EXPECT_EQ(v.file, some);
}

// What one install wrote, as the reader compares it.
struct fields {
    file_entry *file;
    int32_t count, start_offset, end_position, back_flag, back_count;
    float start_ms, end_ms;
    double factor;
};

fields of_view(const cue_view &v) {
    return {v.file, v.count, v.start_offset, v.end_position, v.back_flag, v.back_count,
            v.start_ms, v.end_ms, v.factor};
}

fields of_cue(const cue_record *c) {
    return {c->file, c->count, c->start_offset, c->end_position, c->back_flag, c->back_count,
            c->start_ms, c->end_ms, c->factor};
}

bool same(const fields &a, const fields &b) {
    return a.file == b.file && a.count == b.count && a.start_offset == b.start_offset &&
           a.end_position == b.end_position && a.back_flag == b.back_flag &&
           a.back_count == b.back_count && a.start_ms == b.start_ms && a.end_ms == b.end_ms &&
           a.factor == b.factor;
}

class ConsistentRead : public CueTest {};

// Two loads that differ in every field a player reads, installed in turn
// hundreds of times while a reader thread reads the cue: every snapshot it
// gets is one of the two, never a mix (run under TSan too: no report).
TEST_F(ConsistentRead, InstallsAgainstAReaderNeverMix) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    void *x = make();
    // Cues 3 and 4 keep both entries in the table, so no entry the reader
    // compares against is ever released.
    send(x, "preload", {L(3), S("f.aiff"), F(0)});
    send(x, "preload", {L(4), S("g.wav"), F(0)});
    const std::vector<host_atom> a = {L(2), S("f.aiff"), F(100), F(300), L(1), F(1)};
    const std::vector<host_atom> b = {L(2), S("g.wav"), F(50), F(0), L(0), F(2)};
    send(x, "preload", a);
    ASSERT_TRUE(sync());
    cue_record *c = find_cue(x, 2);
    ASSERT_NE(c, nullptr);
    const fields fa = of_cue(c);
    send(x, "preload", b);
    ASSERT_TRUE(sync());
    const fields fb = of_cue(c);
    ASSERT_FALSE(same(fa, fb));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> good{0}, mixed{0};
    std::thread reader([&] {
        cue_view v{};
        while (!stop.load(std::memory_order_acquire)) {
            if (!read_cue(c, &v)) continue;
            const fields f = of_view(v);
            if (same(f, fa) || same(f, fb))
                good.fetch_add(1, std::memory_order_relaxed);
            else
                mixed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 300; ++i) {
        send(x, "preload", i % 2 == 0 ? a : b);
        ASSERT_TRUE(sync());
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(mixed.load(), 0);

    // With no install under way the read succeeds, and holds the last load.
    cue_view v{};
    ASSERT_TRUE(read_cue(c, &v));
    EXPECT_TRUE(same(of_view(v), fb));
    EXPECT_EQ(v.number, 2);
}

// "open" swaps a fresh first buffer in: a reader of cue 1 sees one file's
// entry, count and end together, and the block of a view stays readable.
TEST_F(ConsistentRead, OpenAgainstAReaderOfCueOneNeverMixes) {
    write_f();
    write("g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 3000);
    void *x = make();
    send(x, "preload", {L(3), S("f.aiff"), F(0)});
    send(x, "preload", {L(4), S("g.wav"), F(0)});
    ASSERT_TRUE(sync());
    const cue_record *first = &static_cast<cuedex *>(x)->first_cue;
    send(x, "open", {S("f.aiff")});
    const fields ff = of_cue(first);
    char *before = first->buffer;
    send(x, "open", {S("g.wav")});
    const fields fg = of_cue(first);
    ASSERT_FALSE(same(ff, fg));
    EXPECT_EQ(first->buffer_size, static_cast<cuedex *>(x)->buffer_size);
    EXPECT_NE(first->buffer, before);  // a fresh block each time

    const int32_t first_size = first->buffer_size;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> mixed{0};
    std::thread reader([&] {
        cue_view v{};
        while (!stop.load(std::memory_order_acquire)) {
            if (!read_cue(first, &v)) continue;
            const fields f = of_view(v);
            if (!same(f, ff) && !same(f, fg)) mixed.fetch_add(1, std::memory_order_relaxed);
            if (v.buffer == nullptr || v.buffer_size != first_size) mixed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 200; ++i) send(x, "open", {S(i % 2 == 0 ? "f.aiff" : "g.wav")});
    stop.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    cue_view v{};
    ASSERT_TRUE(read_cue(first, &v));
    EXPECT_TRUE(same(of_view(v), fg));
    EXPECT_EQ(block_bytes(v.buffer, v.count),
              file_bytes(bytes_of("g.wav"), v.file->data_offset, v.count));
}

}  // namespace
}  // namespace cuetest
