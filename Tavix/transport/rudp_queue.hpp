#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tavix::rudp {

// First-in first-out queue that holds no memory while empty. A peer has several queues per
// channel and most of them stay empty, so the fixed block a std::deque allocates up front would
// dominate the cost of an idle connection.
template <typename T>
class RudpQueue {
  public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }

    using iterator = typename std::vector<T>::iterator;

    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    T& back() { return items_.back(); }
    const T& back() const { return items_.back(); }
    T& at(size_t i) { return items_.at(head_ + i); }
    const T& at(size_t i) const { return items_.at(head_ + i); }
    T& operator[](size_t i) { return items_[head_ + i]; }
    const T& operator[](size_t i) const { return items_[head_ + i]; }

    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const { return items_.end(); }

    void push_back(T value) { items_.push_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }

    T take_front() {
        T out = std::move(items_[head_]);
        pop_front();
        return out;
    }

    void pop_front() {
        items_[head_] = T();  // release what the element owns now, not at compaction
        ++head_;
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= k_compact_after && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    // Removes one element and keeps the order of the others; the front one without moving them,
    // which is what a queue whose elements mostly leave in order needs.
    void erase(iterator it) {
        if (it == begin()) {
            pop_front();
            return;
        }
        items_.erase(it);
    }
    void erase(iterator first, iterator last) {
        if (first == begin() && last == end()) {
            clear();
            return;
        }
        items_.erase(first, last);
    }

    void clear() {
        items_.clear();
        head_ = 0;
        if (items_.capacity() > k_keep_capacity) {
            std::vector<T>().swap(items_);
        }
    }

    size_t capacity_bytes() const { return items_.capacity() * sizeof(T); }

  private:
    static constexpr size_t k_compact_after = 32;
    static constexpr size_t k_keep_capacity = 8;

    std::vector<T> items_;
    size_t head_ = 0;
};

}  // namespace tavix::rudp
