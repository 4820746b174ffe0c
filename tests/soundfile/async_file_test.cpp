// Asynchronous reads: the completion routine runs exactly once, on a file
// service thread, with the result set; faults, holds, and a handle kept alive
// by a read in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "runtime/core/file_service.h"
#include "runtime/runtime.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::bytes;
using fixtures::temp_folder;

// What the completion routine saw, per record. [file-service thread] writes,
// the test reads, both under the mutex.
struct completions {
    // Guards done and off_service, which a file service thread writes while the test's thread
    // reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<async_params *> done;
    int off_service = 0;

    // The callback is a plain function that gets just the request, so it reaches the test's state
    // through this one shared object. It outlives each test, hence the reset() in SetUp.
    static completions &get() {
        static completions c;
        return c;
    }
    // [file-service thread]
    static void routine(async_params *p) {
        completions &c = get();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!rt::file_service::on_file_service()) ++c.off_service;
        // A request called back twice is listed twice, so that times() can tell one call from two.
        c.done.push_back(p);
        c.changed.notify_all();
    }
    // Completions that came before the wait count too, since the predicate looks at the whole
    // list. A callback that never comes gives false after 20 seconds instead of a hang. More than
    // n also satisfies it, so tests check exact numbers with count() or times() afterwards.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return done.size();
    }
    size_t times(async_params *p) {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(done.begin(), done.end(), p));
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        done.clear();
        off_service = 0;
    }
};

class AsyncFile : public testing::Test {
protected:
    void SetUp() override {
        rt::start();
        completions::get().reset();
        // Byte i is (i * 7 + 3) mod 256: byte 10 is 73, byte 20 is 143, byte 500 is 175. As 7 is
        // odd, a value comes back only after 256 bytes, so a read from a slightly wrong position
        // shows.
        for (int i = 0; i < 1000; ++i) content.push_back(uint8_t(i * 7 + 3));
        fixtures::write_file(file, content);
        // Taken before the create below, so the fixture's own handle counts as one above it.
        base_open = rt::open_file_count();
        ASSERT_EQ(asyncfile_create(file.c_str(), 0, 1, 0, &handle, 2), HOST_NO_ERR);
        ASSERT_NE(handle, nullptr);
        callback = asyncfile_callback_new(&completions::routine);
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT may have left the hold or a fault on, so both are
        // undone before anything is closed or freed.
        rt::hold_reads(false);
        rt::fault_read_off();
        rt::sync(10);
        // A test that closes the handle itself sets it to null, so that it is not closed twice
        // here.
        if (handle != nullptr) asyncfile_close(handle);
        for (async_params *p : params) asyncfile_params_free(p);
        EXPECT_EQ(rt::open_file_count(), base_open);
        rt::stop();
    }
    // Builds a request with the fixture's callback and keeps it in params, so that it lives until
    // TearDown frees it. A null h stands for the fixture's handle; a test that wants a null file
    // must set it afterwards.
    async_params *request(int32_t position, int32_t count, char *buffer, host_asyncfile *h = nullptr,
                          int32_t flags = 0) {
        async_params *p = asyncfile_params_new();
        params.push_back(p);
        p->file = h != nullptr ? h : handle;
        p->flags = flags;
        p->count = count;
        p->buffer = buffer;
        p->position = position;
        p->callback = callback;
        // No test expects this value as an outcome, so finding it still there means the read has
        // not stored its result.
        p->result = 12345;
        return p;
    }

    temp_folder dir{"cuedex-async"};
    std::string file = (dir / "data").string();
    bytes content;
    int base_open = 0;
    host_asyncfile *handle = nullptr;
    host_async_callback *callback = nullptr;
    std::vector<async_params *> params;
};

TEST_F(AsyncFile, ReadsAndCallsBackOnceOnTheFileService) {
    EXPECT_EQ(rt::open_file_count(), base_open + 1);
    std::vector<char> buffer(100, 0);
    async_params *p = request(500, 100, buffer.data());
    ASSERT_EQ(asyncfile_read(p), HOST_NO_ERR);
    ASSERT_TRUE(completions::get().wait_for(1));
    rt::sync(10);
    EXPECT_EQ(completions::get().times(p), 1u);
    EXPECT_EQ(completions::get().off_service, 0);
    EXPECT_EQ(p->result, HOST_NO_ERR);
    // The bytes are compared as unsigned: where char is signed, byte 500 (175) would read as -81
    // and never equal its content.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin() + 500,
                           [](char a, uint8_t b) { return uint8_t(a) == b; }));
}

TEST_F(AsyncFile, ResultCodes) {
    // A buffer per read: the reads run at once on several threads.
    std::vector<std::vector<char>> buffers(12, std::vector<char>(2000, 0));
    // Six of the eight cases take a buffer, and the closed and null handles one each, so 8 of the
    // 12 are used. Each holds 2000 bytes, more than the largest count, 1000.
    size_t next_buffer = 0;
    // The file is 1000 bytes long. Position 1000 with count 0 is no error, while 900 + 200 = 1100
    // passes the end. A null buffer is refused just when there are bytes to put in it.
    const struct {
        const char *label;
        int32_t position, count;
        bool null_buffer;
        int32_t result;
    } cases[] = {
        {"whole file", 0, 1000, false, HOST_NO_ERR},
        {"nothing", 1000, 0, false, HOST_NO_ERR},
        {"nothing into no buffer", 10, 0, true, HOST_NO_ERR},
        {"ends before count", 900, 200, false, HOST_EOF_ERR},
        {"starts past the end", 5000, 10, false, HOST_EOF_ERR},
        {"negative count", 0, -1, false, HOST_PARAM_ERR},
        {"negative position", -5, 10, false, HOST_PARAM_ERR},
        {"no buffer", 0, 10, true, HOST_PARAM_ERR},
    };
    std::vector<async_params *> mine;
    for (const auto &c : cases) {
        mine.push_back(request(c.position, c.count, c.null_buffer ? nullptr : buffers[next_buffer++].data()));
        // Even a bad request is accepted here; its error arrives in result, with the callback.
        ASSERT_EQ(asyncfile_read(mine.back()), HOST_NO_ERR) << c.label;
    }
    // Through a handle that was never made, and through one closed already.
    host_asyncfile *other = nullptr;
    ASSERT_EQ(asyncfile_create(file.c_str(), 0, 1, 0, &other, 2), HOST_NO_ERR);
    ASSERT_EQ(asyncfile_close(other), HOST_NO_ERR);
    EXPECT_EQ(asyncfile_close(other), HOST_PARAM_ERR);
    async_params *closed = request(0, 10, buffers[next_buffer++].data(), other);
    async_params *none = request(0, 10, buffers[next_buffer++].data());
    // Set after request(), which would have replaced a null handle with the fixture's.
    none->file = nullptr;
    ASSERT_EQ(asyncfile_read(closed), HOST_NO_ERR);
    ASSERT_EQ(asyncfile_read(none), HOST_NO_ERR);

    ASSERT_TRUE(completions::get().wait_for(mine.size() + 2));
    rt::sync(10);
    // The requests were made in the order of the cases, so index i pairs each with its row.
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i]->result, cases[i].result) << cases[i].label;
        EXPECT_EQ(completions::get().times(mine[i]), 1u) << cases[i].label;
    }
    EXPECT_EQ(closed->result, HOST_PARAM_ERR);
    EXPECT_EQ(none->result, HOST_PARAM_ERR);
    // wait_for would also accept more than ten completions; this shows there were no extra ones.
    EXPECT_EQ(completions::get().count(), mine.size() + 2);
}

TEST_F(AsyncFile, SynchronousReadIsDoneOnReturnWithoutCallback) {
    std::vector<char> buffer(10, 0);
    async_params *p = request(10, 10, buffer.data(), nullptr, ASYNC_SYNCHRONOUS);
    p->callback = nullptr;
    EXPECT_EQ(asyncfile_read(p), HOST_NO_ERR);
    EXPECT_EQ(p->result, HOST_NO_ERR);
    EXPECT_EQ(uint8_t(buffer[0]), content[10]);
    // 995 + 10 = 1005 passes the end at 1000. Unlike an asynchronous read, this one returns the
    // error as well as storing it.
    async_params *q = request(995, 10, buffer.data(), nullptr, ASYNC_SYNCHRONOUS);
    EXPECT_EQ(asyncfile_read(q), HOST_EOF_ERR);
    EXPECT_EQ(q->result, HOST_EOF_ERR);
    rt::sync(10);
    // The second request kept its callback, so this also shows that a synchronous read does not
    // call one that is set.
    EXPECT_EQ(completions::get().count(), 0u);
    EXPECT_EQ(asyncfile_read(nullptr), HOST_PARAM_ERR);
}

TEST_F(AsyncFile, FaultHitsTheNthReadOnlyAndReadsNothing) {
    // Counted from here, the second read fails with -77. The buffers start as 'z' and the file's
    // first byte is 3, so a faulted read that still copied data would show.
    rt::fault_read(2, -77);
    std::vector<std::vector<char>> buffers(3, std::vector<char>(10, 'z'));
    std::vector<async_params *> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(request(0, 10, buffers[size_t(i)].data()));
        ASSERT_EQ(asyncfile_read(mine.back()), HOST_NO_ERR);
    }
    ASSERT_TRUE(completions::get().wait_for(3));
    rt::sync(10);
    EXPECT_EQ(mine[0]->result, HOST_NO_ERR);
    EXPECT_EQ(mine[1]->result, -77);
    EXPECT_EQ(mine[2]->result, HOST_NO_ERR);
    EXPECT_EQ(buffers[1], std::vector<char>(10, 'z'));
    // The default code, and fault_read_off.
    rt::fault_read(1);
    // This read meets the fault armed without a code and ends with HOST_IO_ERR. The next fault is
    // armed and taken off again before the read for e is made, so that one succeeds.
    async_params *d = request(0, 1, buffers[1].data());
    ASSERT_EQ(asyncfile_read(d), HOST_NO_ERR);
    rt::fault_read(1);
    rt::fault_read_off();
    async_params *e = request(0, 1, buffers[2].data());
    ASSERT_EQ(asyncfile_read(e), HOST_NO_ERR);
    ASSERT_TRUE(completions::get().wait_for(5));
    rt::sync(10);
    EXPECT_EQ(d->result, HOST_IO_ERR);
    EXPECT_EQ(e->result, HOST_NO_ERR);
}

// While held, no read starts, so the main thread's view is fixed; a close
// during the held read does not free the descriptor under it.
TEST_F(AsyncFile, HeldReadOutlivesTheClose) {
    // Must come before the read is made, or the read could finish before the checks below.
    rt::hold_reads(true);
    std::vector<char> buffer(10, 0);
    async_params *p = request(20, 10, buffer.data());
    ASSERT_EQ(asyncfile_read(p), HOST_NO_ERR);
    EXPECT_EQ(completions::get().count(), 0u);
    EXPECT_EQ(p->result, 12345);
    ASSERT_EQ(asyncfile_close(handle), HOST_NO_ERR);
    handle = nullptr;
    // The count drops at the close, although the held read has yet to use the file.
    EXPECT_EQ(rt::open_file_count(), base_open);
    EXPECT_EQ(completions::get().count(), 0u);
    rt::hold_reads(false);
    ASSERT_TRUE(completions::get().wait_for(1));
    rt::sync(10);
    EXPECT_EQ(p->result, HOST_NO_ERR);
    // Byte 20 arrived, so the read really ran after its handle was closed.
    EXPECT_EQ(uint8_t(buffer[0]), content[20]);
}

// A read is held only while the hold is on: once it is let go, none counts
// as held, even before the read has woken to run (a render asking at once
// must wait for it, not give its block up).
TEST_F(AsyncFile, NoReadIsHeldOnceTheHoldIsLetGo) {
    rt::hold_reads(true);
    std::vector<char> buffer(10, 0);
    async_params *p = request(20, 10, buffer.data());
    ASSERT_EQ(asyncfile_read(p), HOST_NO_ERR);
    while (rt::held_read_count() == 0) std::this_thread::yield();
    // The loop above is needed because asyncfile_read can return before the read has reached the
    // hold.
    EXPECT_EQ(rt::held_read_count(), 1);
    rt::hold_reads(false);
    // Asked straight after the release, with no wait between, since a wait would hide a count that
    // drops late.
    EXPECT_EQ(rt::held_read_count(), 0);
    ASSERT_TRUE(completions::get().wait_for(1));
    EXPECT_EQ(uint8_t(buffer[0]), content[20]);
}

TEST_F(AsyncFile, CreateErrors) {
    // Starts as a non-null value that is never dereferenced, so the null check below proves that a
    // failed create clears it.
    host_asyncfile *h = reinterpret_cast<host_asyncfile *>(1);
    EXPECT_EQ(asyncfile_create((dir / "missing").c_str(), 0, 1, 0, &h, 2), HOST_FNF_ERR);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(asyncfile_create(dir.str().c_str(), 0, 1, 0, &h, 2), HOST_FNF_ERR);
    EXPECT_EQ(asyncfile_create(file.c_str(), 0, 1, 0, nullptr, 2), HOST_PARAM_ERR);
    EXPECT_EQ(asyncfile_create(file.c_str(), 0, 2, 0, &h, 2), HOST_PARAM_ERR);
    EXPECT_EQ(asyncfile_close(nullptr), HOST_PARAM_ERR);
    // Just the fixture's handle is open: none of the failed creates left a file behind.
    EXPECT_EQ(rt::open_file_count(), base_open + 1);
}

}  // namespace
