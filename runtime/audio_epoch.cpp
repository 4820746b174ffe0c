/*
 * Shares progress and faults between the audio thread and the rest of the host through atomics,
 * without locks. Block counters, raised at the start and end of a block, let holders of memory
 * judge when the audio thread has moved past it. Reclaim routines are registered first and later
 * run in that order. Faults go into a small ring of text pointers, which the main thread empties
 * from its own position.
 */
#include "runtime/audio_epoch.h"

#include <atomic>

namespace rt {
namespace {

std::atomic<bool> g_running{false};
std::atomic<uint64_t> g_begun{0};
std::atomic<uint64_t> g_finished{0};

// Listeners are added during start-up on the main thread, before any block.
constexpr int max_reclaimers = 8;
reclaim_routine g_reclaimers[max_reclaimers];
std::atomic<int> g_reclaimer_count{0};

thread_local bool t_audio_thread = false;

// Fault texts are static strings; a small ring keeps the newest ones.
constexpr int fault_slots = 16;
std::atomic<const char *> g_fault_text[fault_slots];
std::atomic<int64_t> g_fault_count{0};
int64_t g_faults_taken = 0;  // main thread only

}  // namespace

bool on_audio_thread() { return t_audio_thread; }
void mark_audio_thread(bool on) { t_audio_thread = on; }

void report_audio_fault(const char *what) {
    int64_t n = g_fault_count.load(std::memory_order_relaxed);
    g_fault_text[n % fault_slots].store(what, std::memory_order_relaxed);
    // Raised after the text is stored: the release pairs with the acquire in take_audio_faults, so
    // a counted fault's text is visible there.
    g_fault_count.fetch_add(1, std::memory_order_release);
}

int64_t audio_fault_count() { return g_fault_count.load(std::memory_order_acquire); }

int take_audio_faults(const char **texts, int max) {
    int64_t n = g_fault_count.load(std::memory_order_acquire);
    int taken = 0;
    // Faults beyond max stay for the next call: with 5 waiting and max 3, this call gives 3 and
    // the next 2.
    while (g_faults_taken < n && taken < max) {
        const char *t = g_fault_text[g_faults_taken % fault_slots].load(std::memory_order_relaxed);
        texts[taken++] = t ? t : "a forbidden call on the audio thread";
        ++g_faults_taken;
    }
    return taken;
}

bool audio_running() { return g_running.load(std::memory_order_seq_cst); }
// If this reads 5 while block 5 runs, held memory waits until the finished count reaches 6.
uint64_t audio_blocks_begun() { return g_begun.load(std::memory_order_seq_cst); }
uint64_t audio_blocks_finished() { return g_finished.load(std::memory_order_seq_cst); }

void audio_set_running(bool running) { g_running.store(running, std::memory_order_seq_cst); }

// [audio thread]
void audio_block_begin() { g_begun.fetch_add(1, std::memory_order_seq_cst); }
// [audio thread]
void audio_block_end() { g_finished.fetch_add(1, std::memory_order_seq_cst); }

void audio_add_reclaimer(reclaim_routine fn) {
    int n = g_reclaimer_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_reclaimers[i] == fn) return;
    // A full table leaves the new routine out without a report.
    if (n == max_reclaimers) return;
    g_reclaimers[n] = fn;
    // The count is published after the slot is filled, so a reader never calls an empty slot.
    g_reclaimer_count.store(n + 1, std::memory_order_release);
}

void audio_run_reclaimers() {
    int n = g_reclaimer_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) g_reclaimers[i]();
}

}  // namespace rt
