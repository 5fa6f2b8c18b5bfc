#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavix::rudp {

enum class WindowStore : uint8_t {
    stored = 0,
    duplicate = 1,  // the sequence is already held
    outside = 2,    // the sequence lies outside the window; nothing stored
};

// A receive window of N sequence numbers starting at `base`: sequence s is inside when s - base
// (32-bit unsigned) is below N. Only occupied slots take memory: they are kept in a vector sorted
// by distance from the base, so an idle connection holds no slot storage at all, while a window
// that the remote side fills costs at most N entries. Delivery takes from the front, so the held
// range starts at `head_` and the vector is compacted only now and then: erasing the front each
// time would move every held command once per delivery.
template <typename T, uint32_t N>
class RudpWindow {
  public:
    static constexpr uint32_t size = N;

    struct Slot {
        uint32_t seq;
        T value;
    };

    uint32_t base() const { return base_; }
    size_t count() const { return slots_.size() - head_; }
    bool empty() const { return head_ == slots_.size(); }
    bool inside(uint32_t seq) const { return seq - base_ < N; }

    const T* find(uint32_t seq) const {
        auto it = lower(seq);
        return it != slots_.cend() && it->seq == seq && inside(seq) ? &it->value : nullptr;
    }
    T* find(uint32_t seq) { return const_cast<T*>(std::as_const(*this).find(seq)); }

    // `replace` makes a second store of a held sequence overwrite it (still reported as duplicate).
    WindowStore store(uint32_t seq, T value, bool replace = false) {
        if (!inside(seq)) {
            return WindowStore::outside;
        }
        auto it = lower(seq);
        if (it != slots_.end() && it->seq == seq) {
            if (replace) {
                it->value = std::move(value);
            }
            return WindowStore::duplicate;
        }
        if (head_ > 0 && it == slots_.begin() + static_cast<std::ptrdiff_t>(head_)) {
            // A new front goes into the dead slot just before the live range.
            slots_[--head_] = Slot{seq, std::move(value)};
            return WindowStore::stored;
        }
        slots_.insert(it, Slot{seq, std::move(value)});
        return WindowStore::stored;
    }

    bool remove(uint32_t seq) { return take(seq).has_value(); }

    std::optional<T> take(uint32_t seq) {
        auto it = lower(seq);
        if (it == slots_.end() || it->seq != seq || !inside(seq)) {
            return std::nullopt;
        }
        std::optional<T> out(std::move(it->value));
        erase(it);
        return out;
    }

    // Moves the base forward, discarding everything behind it.
    void advance(uint32_t new_base) {
        if (new_base == base_) {
            return;
        }
        uint32_t distance = new_base - base_;
        if (distance < N) {
            while (!empty() && slots_[head_].seq - base_ < distance) {
                drop_front();
            }
        } else {
            clear();
        }
        base_ = new_base;
        compact();
    }

    // Held slots in sequence order from the base.
    std::span<const Slot> slots() const { return std::span<const Slot>(slots_).subspan(head_); }

    // Removes the held slot at `index` of `slots()`.
    void erase_at(size_t index) { erase(slots_.begin() + static_cast<std::ptrdiff_t>(head_ + index)); }
    T& value_at(size_t index) { return slots_[head_ + index].value; }

    size_t capacity_bytes() const { return slots_.capacity() * sizeof(Slot); }

  private:
    using Iter = typename std::vector<Slot>::const_iterator;

    typename std::vector<Slot>::iterator lower(uint32_t seq) {
        auto it = std::as_const(*this).lower(seq);
        return slots_.begin() + (it - slots_.cbegin());
    }
    Iter lower(uint32_t seq) const {
        uint32_t offset = seq - base_;
        return std::lower_bound(slots_.cbegin() + static_cast<std::ptrdiff_t>(head_), slots_.cend(), offset,
                                [&](const Slot& s, uint32_t o) { return s.seq - base_ < o; });
    }

    void erase(typename std::vector<Slot>::iterator it) {
        if (it == slots_.begin() + static_cast<std::ptrdiff_t>(head_)) {
            drop_front();
        } else {
            slots_.erase(it);
        }
        compact();
    }

    // Releases what the front slot owns now and moves the held range past it.
    void drop_front() {
        slots_[head_].value = T();
        ++head_;
    }

    void clear() {
        slots_.clear();
        head_ = 0;
    }

    // Drops the dead front once it is at least half the vector, so that moving the live slots
    // costs no more than the deliveries that made them dead; a burst of out-of-order data must
    // not leave its peak storage behind on an idle connection.
    void compact() {
        if (head_ == slots_.size()) {
            clear();
        } else if (head_ >= k_compact_after && head_ * 2 >= slots_.size()) {
            slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        if (slots_.empty() && slots_.capacity() > k_keep_capacity) {
            std::vector<Slot>().swap(slots_);
        }
    }

    static constexpr size_t k_keep_capacity = 4;
    static constexpr size_t k_compact_after = 16;

    std::vector<Slot> slots_;
    size_t head_ = 0;
    uint32_t base_ = 1;
};

}  // namespace tavix::rudp
