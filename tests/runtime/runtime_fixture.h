// A running runtime whose console lines and outlet messages a test reads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime/runtime.h"
#include "tests/support/atoms.h"

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_console([this](const std::string &line) { lines_.push_back(line); });
        rt::start();
    }

    void TearDown() override {
        rt::fault_alloc_off();
        rt::stop();
        rt::set_console(nullptr);
        rt::set_outlet_listener(nullptr);
    }

    // The lines shown since the last call, and forget them.
    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

    // The console sink runs on the main thread only, so it needs no lock.
    std::vector<std::string> lines_;
};
