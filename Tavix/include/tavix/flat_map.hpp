#pragma once

// An ordered map kept as one sorted vector of pairs: small maps look up by binary search over
// contiguous memory and iterate in key order. Insertion and erasure move the pairs behind the
// position, so they invalidate references to those pairs.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tavix {

template <class K, class M, class Compare = std::less<K>>
class flat_map {
  public:
    using key_type = K;
    using mapped_type = M;
    using value_type = std::pair<K, M>;
    using container_type = std::vector<value_type>;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;
    using size_type = std::size_t;

    flat_map() = default;

    // Sorted by key; of pairs with equivalent keys the first one given stays.
    flat_map(std::initializer_list<value_type> init) : pairs_(init) { normalize(); }
    template <class It>
    flat_map(It first, It last) : pairs_(first, last) {
        normalize();
    }

    iterator find(const K& key) {
        auto it = lower_bound(key);
        return it != pairs_.end() && !less(key, it->first) ? it : pairs_.end();
    }
    const_iterator find(const K& key) const {
        auto it = lower_bound(key);
        return it != pairs_.end() && !less(key, it->first) ? it : pairs_.end();
    }
    bool contains(const K& key) const { return find(key) != end(); }

    M& operator[](const K& key) { return try_emplace(key); }

    // The mapped value of key; when absent, one built from args is inserted at its sorted place.
    template <class... Args>
    M& try_emplace(const K& key, Args&&... args) {
        auto it = lower_bound(key);
        if (it == pairs_.end() || less(key, it->first)) {
            it = pairs_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        }
        return it->second;
    }

    // Insert-if-absent: an existing pair stays and the given value is dropped.
    template <class V>
    std::pair<iterator, bool> emplace(const K& key, V&& value) {
        auto it = lower_bound(key);
        if (it != pairs_.end() && !less(key, it->first)) {
            return {it, false};
        }
        it = pairs_.emplace(it, key, std::forward<V>(value));
        return {it, true};
    }

    size_type erase(const K& key) {
        auto it = find(key);
        if (it == pairs_.end()) {
            return 0;
        }
        pairs_.erase(it);
        return 1;
    }
    iterator erase(const_iterator pos) { return pairs_.erase(pos); }

    void clear() noexcept { pairs_.clear(); }
    void reserve(size_type n) { pairs_.reserve(n); }

    size_type size() const noexcept { return pairs_.size(); }
    bool empty() const noexcept { return pairs_.empty(); }

    iterator begin() noexcept { return pairs_.begin(); }
    iterator end() noexcept { return pairs_.end(); }
    const_iterator begin() const noexcept { return pairs_.begin(); }
    const_iterator end() const noexcept { return pairs_.end(); }
    const_iterator cbegin() const noexcept { return pairs_.cbegin(); }
    const_iterator cend() const noexcept { return pairs_.cend(); }

    const container_type& pairs() const noexcept { return pairs_; }

    // Equal when the same keys, in order, map to equal values.
    friend bool operator==(const flat_map& a, const flat_map& b) { return a.pairs_ == b.pairs_; }

  private:
    static bool less(const K& a, const K& b) { return Compare{}(a, b); }

    iterator lower_bound(const K& key) {
        return std::lower_bound(pairs_.begin(), pairs_.end(), key,
                                [](const value_type& p, const K& k) { return less(p.first, k); });
    }
    const_iterator lower_bound(const K& key) const {
        return std::lower_bound(pairs_.begin(), pairs_.end(), key,
                                [](const value_type& p, const K& k) { return less(p.first, k); });
    }

    void normalize() {
        std::stable_sort(pairs_.begin(), pairs_.end(),
                         [](const value_type& a, const value_type& b) { return less(a.first, b.first); });
        auto last = std::unique(pairs_.begin(), pairs_.end(), [](const value_type& a, const value_type& b) {
            return !less(a.first, b.first) && !less(b.first, a.first);
        });
        pairs_.erase(last, pairs_.end());
    }

    container_type pairs_;
};

}  // namespace tavix
