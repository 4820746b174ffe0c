// The cue code's own hash map against std::map: the same answers through a
// long mix of inserts and erases, with keys chosen to collide and to wrap
// around the end of the table.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/flat_map.h"

namespace {

// Few distinct homes: long runs of collisions that wrap around the table.
struct clumping_hash {
    uint64_t operator()(int32_t k) const { return static_cast<uint64_t>(k % 5) * 7 + 13; }
};
struct mixing_hash {
    uint64_t operator()(int32_t k) const { return mix64(static_cast<uint32_t>(k)); }
};

template <class Hash>
void against_std_map(uint32_t start) {
    flat_map<int32_t, int32_t, Hash> m;
    std::map<int32_t, int32_t> ref;
    std::mt19937 gen(start);
    for (int step = 0; step < 20000; ++step) {
        const int32_t k = static_cast<int32_t>(gen() % 300);
        switch (gen() % 3) {
        case 0: {
            int32_t *v = m.insert(k, step);
            ASSERT_NE(v, nullptr);
            ref.emplace(k, step);
            ASSERT_EQ(*v, ref.at(k));
            break;
        }
        case 1:
            m.erase(k);
            ref.erase(k);
            break;
        default: {
            const int32_t *v = m.find(k);
            const auto it = ref.find(k);
            ASSERT_EQ(v != nullptr, it != ref.end()) << "step " << step << " key " << k;
            if (v != nullptr) {
                ASSERT_EQ(*v, it->second);
            }
        }
        }
        ASSERT_EQ(m.size(), ref.size());
    }
    size_t seen = 0;
    m.each([&](int32_t k, int32_t v) {
        ++seen;
        EXPECT_EQ(ref.at(k), v);
    });
    EXPECT_EQ(seen, ref.size());
    for (const auto &[k, v] : ref) m.erase(k);
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(1), nullptr);
}

TEST(FlatMap, AgreesWithStdMapWhenKeysCollide) { against_std_map<clumping_hash>(7); }
TEST(FlatMap, AgreesWithStdMapWhenKeysSpread) { against_std_map<mixing_hash>(11); }

}  // namespace
