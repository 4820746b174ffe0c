// The recorder behind `record`: the audio side pushes each block into a
// lock-free single-producer single-consumer ring; a thread of the recorder's
// own (and, while rendering, the main thread after each block) drains it into
// a 32-bit float WAVE file in writes of 64 KiB, whose header is completed
// when the recording ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rt::audio_detail {

class wave_recorder {
public:
    wave_recorder() = default;
    wave_recorder(const wave_recorder &) = delete;
    wave_recorder &operator=(const wave_recorder &) = delete;
    ~wave_recorder();

    // Creates the file with a provisional header and starts the writer
    // thread. False, with *err set, when the file cannot be written.
    // [main thread]
    bool open(const std::string &path, int32_t channels, double rate, std::string *err);

    // One block of `channels()` channels; a channel pointer may be null for
    // silence. Frames that find the ring full are dropped and counted.
    // [audio thread]
    void push(const float *const *chans, int32_t n_chans, int32_t frames);

    // Writes what the ring holds; with whole_chunks, only once it holds a
    // whole chunk (64 KiB, or a quarter of a small ring), so that a render that drains after every
    // block still writes in large writes. [any thread but the audio thread]
    void drain(bool whole_chunks = false);

    // Stops the writer, writes the rest and completes the header. Returns
    // false, with *err set, when the file could not be completed. [main thread]
    bool finish(std::string *err);

    // The rate the header gives, when the engine's changes meanwhile (a
    // JACK server's rate taken at dsp on). [main thread]
    void set_rate(double rate);

    int32_t channels() const { return channels_; }
    // The rate the header gives. [main thread]
    uint32_t rate() const { return rate_; }
    // Frames pushed so far (written or still in the ring). [main thread]
    uint64_t frames_written() const {
        return channels_ > 0 ? write_.load(std::memory_order_acquire) / static_cast<size_t>(channels_) : 0;
    }
    // Frames dropped for a full ring since the last call. [main thread]
    int64_t take_dropped();
    const std::string &path() const { return path_; }

private:
    void writer_loop();  // [recorder thread]
    bool write_header(uint32_t frames);

    std::string path_;
    std::FILE *file_ = nullptr;
    int32_t channels_ = 0;
    uint32_t rate_ = 0;

    std::vector<float> ring_;
    size_t mask_ = 0;
    std::atomic<size_t> write_{0};  // the producer's count of samples pushed
    std::atomic<size_t> read_{0};   // the consumer's count of samples written
    std::atomic<int64_t> dropped_{0};
    int64_t dropped_taken_ = 0;

    std::mutex drain_lock_;  // one consumer at a time (writer thread or main)
    std::vector<char> chunk_;
    uint64_t data_bytes_ = 0;
    bool write_failed_ = false;
    bool truncated_ = false;

    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace rt::audio_detail
