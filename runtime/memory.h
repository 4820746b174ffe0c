// Inside the runtime: the accounted allocator pools.
#pragma once

namespace rt::detail {

// Reports every block still out as an "error: host: " line (rt::stop). A
// block reported once is not reported again by a later stop.
void report_blocks_out();

}  // namespace rt::detail
