// Inside the runtime: the accounted allocator pools, and unaccounted blocks
// for the runtime's own queue nodes.
#pragma once

#include <cstddef>

namespace rt::detail {

// Reports every block still out as an "error: host: " line (rt::stop). A
// block reported once is not reported again by a later stop.
void report_blocks_out();

// Frees the blocks given back while audio ran whose time has come (every one
// when audio is off). Registered with audio_add_reclaimer; also run by the
// main queue's loop and by stop. Never allocates. [main thread], or [any
// thread] but the audio thread
void reclaim_held_blocks();
// Blocks given back but still held from the audio thread. [any thread]
size_t held_block_count();

// Blocks for the runtime's own use (queue nodes, read jobs): from the same
// pool, not counted in `mem` or reported at stop. Null when memory cannot be
// had. Never throws; host_free never fails. 16-byte aligned. [any thread]
void *host_alloc(size_t size) noexcept;
void host_free(void *p) noexcept;
// Test hook: the nth host_alloc from now fails (0: none); with every_one,
// it and every one after it fail until the hook is set again.
void fault_host_alloc(int n, bool every_one = false);

// The pool's areas, for the benchmark and the tests: bytes mapped, areas
// and slabs, and whether the system still grants explicit huge pages (else
// the areas are only marked for transparent ones). [any thread]
struct pool_areas {
    size_t mapped_bytes = 0;
    size_t areas = 0;
    bool huge_pages_asked = false;
};
pool_areas pool_area_stats();

}  // namespace rt::detail
