// The rule of a block that waits for its reads offline, the same in both
// hosts (cuehost's render, Pure Data's batch mode): the block routine is
// called again each time the host has made progress, until it is done.
// When nothing was left to come more than three rounds in a row, or the
// block has waited 10 seconds, what it waits for is not coming: it is
// called once more as in real time and fills what it has.
#pragma once

#include <chrono>

namespace rt::core {

struct offline_wait {
    static constexpr int idle_rounds_allowed = 3;
    static constexpr std::chrono::seconds longest{10};

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int idle_rounds = 0;

    enum verdict { again, nothing_comes, too_long };

    // After a round of waiting in which `idle` says whether nothing was
    // left to come. [main thread], or the thread a host waits on
    verdict after_round(bool idle) {
        if (idle && ++idle_rounds > idle_rounds_allowed) return nothing_comes;
        if (std::chrono::steady_clock::now() - start > longest) return too_long;
        return again;
    }
    std::chrono::steady_clock::time_point deadline() const { return start + longest; }
    void restart() {
        start = std::chrono::steady_clock::now();
        idle_rounds = 0;
    }
};

}  // namespace rt::core
