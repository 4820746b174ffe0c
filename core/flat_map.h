// A small open-addressing hash map for the cue code's own bookkeeping (the
// pending-load book, the cue index). It never throws: its table comes from
// nothrow new, and an insert that cannot grow the table says so, so the
// caller falls back or refuses. Keys and values are trivially copyable.
// Main thread only, like everything it indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

template <class Key, class Value, class Hash>
class flat_map {
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

public:
    flat_map() = default;
    flat_map(const flat_map &) = delete;
    flat_map &operator=(const flat_map &) = delete;
    ~flat_map() { delete[] slots_; }

    size_t size() const { return size_; }

    Value *find(const Key &k) {
        if (size_ == 0) return nullptr;
        for (size_t i = home(k);; i = (i + 1) & mask_) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].key == k) return &slots_[i].value;
        }
    }

    // The value for k, made from v when k is new; null when the table would
    // have to grow and the memory cannot be had (nothing changes then).
    Value *insert(const Key &k, const Value &v) {
        if (Value *found = find(k)) return found;
        if ((size_ + 1) * 4 > capacity_ * 3 && !grow()) return nullptr;
        size_t i = home(k);
        while (slots_[i].used) i = (i + 1) & mask_;
        slots_[i].used = true;
        slots_[i].key = k;
        slots_[i].value = v;
        ++size_;
        return &slots_[i].value;
    }

    // Backward-shift deletion: no tombstones, so lookups stay short.
    void erase(const Key &k) {
        if (size_ == 0) return;
        size_t i = home(k);
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].used) return;
            if (slots_[i].key == k) break;
        }
        for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            if (!slots_[j].used) break;
            const size_t h = home(slots_[j].key);
            // j's entry may fill the hole at i when its home is not in (i, j].
            const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].used = false;
        --size_;
        if (size_ == 0) clear();
    }

    // Calls f(key, value) for each entry; f may not change the map.
    template <class F>
    void each(F f) const {
        for (size_t i = 0; i < capacity_; ++i)
            if (slots_[i].used) f(slots_[i].key, slots_[i].value);
    }

    void clear() {
        delete[] slots_;
        slots_ = nullptr;
        capacity_ = mask_ = size_ = 0;
    }

private:
    struct slot {
        Key key;
        Value value;
        bool used;
    };

    size_t home(const Key &k) const { return static_cast<size_t>(Hash{}(k)) & mask_; }

    bool grow() {
        const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        slot *fresh = new (std::nothrow) slot[capacity];
        if (fresh == nullptr) return false;
        for (size_t i = 0; i < capacity; ++i) fresh[i].used = false;
        slot *old = slots_;
        const size_t old_capacity = capacity_;
        slots_ = fresh;
        capacity_ = capacity;
        mask_ = capacity - 1;
        size_ = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].used) {
                size_t j = home(old[i].key);
                while (slots_[j].used) j = (j + 1) & mask_;
                slots_[j] = old[i];
                ++size_;
            }
        delete[] old;
        return true;
    }

    slot *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t mask_ = 0;
    size_t size_ = 0;
};

// A mix of 64 bits, good enough for pointers and small numbers.
inline uint64_t mix64(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ULL;
    v ^= v >> 33;
    return v;
}
