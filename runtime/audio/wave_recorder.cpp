#include "runtime/audio/wave_recorder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace rt::audio_detail {
namespace {

// RIFF, a format chunk of 18 bytes (IEEE float, no extension), a fact chunk
// with the frame count (every non-PCM WAVE has one), then the data chunk.
constexpr uint32_t header_bytes = 12 + 8 + 18 + 8 + 4 + 8;
// The RIFF sizes are 32-bit: a recording stops growing before they overflow.
constexpr uint64_t max_data_bytes = 0xFFFFFFFFull - header_bytes - 8;

void put16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

size_t ring_samples(int32_t channels, double rate) {
    // Two seconds of every channel: the writer thread looks every 10 ms and
    // writes whole chunks of 64 KiB (a sixth of a second of stereo at 48
    // kHz), so only a stalled disk fills it.
    const double want = 2.0 * rate * channels;
    size_t n = 1024;
    while (static_cast<double>(n) < want) n <<= 1;
    return n;
}

}  // namespace

wave_recorder::~wave_recorder() {
    std::string ignored;
    finish(&ignored);
}

bool wave_recorder::open(const std::string &path, int32_t channels, double rate, std::string *err) {
    path_ = path;
    channels_ = channels;
    rate_ = static_cast<uint32_t>(std::lround(rate));
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!write_header(0)) {
        std::fclose(file_);
        file_ = nullptr;
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    ring_.assign(ring_samples(channels, rate), 0.0f);
    mask_ = ring_.size() - 1;
    chunk_.resize(65536);
    writer_ = std::thread([this] { writer_loop(); });
    return true;
}

bool wave_recorder::write_header(uint32_t frames) {
    unsigned char h[header_bytes];
    const uint32_t data = frames * static_cast<uint32_t>(channels_) * 4u;
    const uint32_t align = static_cast<uint32_t>(channels_) * 4u;
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, header_bytes - 8 + data);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 18);
    put16(h + 20, 3);  // WAVE_FORMAT_IEEE_FLOAT
    put16(h + 22, static_cast<uint32_t>(channels_));
    put32(h + 24, rate_);
    put32(h + 28, rate_ * align);
    put16(h + 32, align);
    put16(h + 34, 32);
    put16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + 46, frames);
    std::memcpy(h + 50, "data", 4);
    put32(h + 54, data);
    if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h;
}

// [audio thread]
void wave_recorder::push(const float *const *chans, int32_t n_chans, int32_t frames) {
    const size_t w = write_.load(std::memory_order_relaxed);
    const size_t r = read_.load(std::memory_order_acquire);
    const size_t need = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
    if (ring_.size() - (w - r) < need) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    const size_t from = w & mask_;
    if (from + need <= ring_.size()) {
        // Channel by channel, each sample at its place in the interleaved
        // frames (the ring holds whole frames here: it does not wrap).
        float *dst = ring_.data() + from;
        for (int32_t c = 0; c < channels_; ++c) {
            const float *src = c < n_chans ? chans[c] : nullptr;
            float *d = dst + c;
            const size_t step = static_cast<size_t>(channels_);
            if (src) {
                for (int32_t f = 0; f < frames; ++f) d[static_cast<size_t>(f) * step] = src[f];
            } else {
                for (int32_t f = 0; f < frames; ++f) d[static_cast<size_t>(f) * step] = 0.0f;
            }
        }
    } else {
        // Over the ring's end (a frame may straddle it): sample by sample.
        size_t at = w;
        for (int32_t f = 0; f < frames; ++f) {
            for (int32_t c = 0; c < channels_; ++c) {
                const float *src = c < n_chans ? chans[c] : nullptr;
                ring_[at & mask_] = src ? src[f] : 0.0f;
                ++at;
            }
        }
    }
    write_.store(w + need, std::memory_order_release);
}

// [any thread but the audio thread]
void wave_recorder::drain(bool whole_chunks) {
    std::lock_guard<std::mutex> guard(drain_lock_);
    if (!file_) return;
    size_t r = read_.load(std::memory_order_relaxed);
    const size_t w = write_.load(std::memory_order_acquire);
    const size_t frame_samples = static_cast<size_t>(channels_);
    const size_t chunk_samples = chunk_.size() / 4;
    // A small ring (a low rate, few channels) is drained at a quarter full.
    const size_t least = whole_chunks ? std::min(chunk_samples, ring_.size() / 4) : 1;
    while (r < w) {
        if (w - r < least) break;
        size_t n = std::min(w - r, chunk_samples);
        n -= n % frame_samples;  // whole frames only; the producer pushes whole blocks
        if (n == 0) break;
        auto *out = reinterpret_cast<unsigned char *>(chunk_.data());
        if constexpr (std::endian::native == std::endian::little) {
            // The ring's floats are the file's bytes already: at most two
            // pieces, where the ring wraps.
            const size_t at = r & mask_;
            const size_t a = std::min(n, ring_.size() - at);
            std::memcpy(out, ring_.data() + at, 4 * a);
            std::memcpy(out + 4 * a, ring_.data(), 4 * (n - a));
        } else {
            for (size_t i = 0; i < n; ++i) {
                // WAVE is little-endian whatever the machine is.
                uint32_t bits;
                const float v = ring_[(r + i) & mask_];
                std::memcpy(&bits, &v, 4);
                put32(out + 4 * i, bits);
            }
        }
        if (!write_failed_ && !truncated_) {
            if (data_bytes_ + 4 * n > max_data_bytes) {
                truncated_ = true;
            } else if (std::fwrite(chunk_.data(), 1, 4 * n, file_) != 4 * n) {
                write_failed_ = true;
            } else {
                data_bytes_ += 4 * n;
            }
        }
        r += n;
        read_.store(r, std::memory_order_release);
    }
}

// [recorder thread]
void wave_recorder::writer_loop() {
    std::unique_lock<std::mutex> lk(wake_lock_);
    while (!stopping_) {
        lk.unlock();
        drain(true);
        lk.lock();
        wake_.wait_for(lk, std::chrono::milliseconds(10), [this] { return stopping_; });
    }
}

bool wave_recorder::finish(std::string *err) {
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(wake_lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }
    if (!file_) return true;
    drain();
    const uint32_t frames = static_cast<uint32_t>(data_bytes_ / (4u * static_cast<uint32_t>(channels_)));
    bool ok = !write_failed_ && write_header(frames) && std::fflush(file_) == 0;
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    if (!ok) *err = "cannot complete " + path_ + ": " + std::strerror(errno);
    else if (truncated_) *err = path_ + " reached the largest size a WAVE file can hold; the rest was not written";
    return ok && !truncated_;
}

void wave_recorder::set_rate(double rate) { rate_ = static_cast<uint32_t>(std::lround(rate)); }

int64_t wave_recorder::take_dropped() {
    const int64_t n = dropped_.load(std::memory_order_relaxed);
    const int64_t d = n - dropped_taken_;
    dropped_taken_ = n;
    return d;
}

}  // namespace rt::audio_detail
