#pragma once

// The hash of the application registry and of the stored persistent peers: 64-bit FNV-1a over a
// text, and a pair of texts folded into one value. Owned strings and views hash alike, so a map
// keyed by owned strings can be searched with views and no copy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace server {

struct string_hash {
    using is_transparent = void;

    static constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

    static constexpr std::uint64_t hash(std::string_view text) noexcept {
        std::uint64_t h = fnv_offset_basis;
        for (char c : text) {
            h ^= static_cast<unsigned char>(c);
            h *= fnv_prime;
        }
        return h;
    }

    static constexpr std::uint64_t hash(std::string_view first, std::string_view second) noexcept {
        const std::uint64_t a = hash(first);
        const std::uint64_t b = hash(second);
        return a ^ (a * 64 + a / 4 + b + 0x9e3779b9ULL);
    }

    std::size_t operator()(std::string_view text) const noexcept { return hash(text); }
    std::size_t operator()(const std::string& text) const noexcept { return hash(text); }
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
        return hash(key.first, key.second);
    }
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const noexcept {
        return hash(key.first, key.second);
    }
};

// Equality to go with `string_hash`: a pair of owned strings equals a pair of views with the same
// texts.
struct string_pair_equal {
    using is_transparent = void;

    template <class A, class B, class C, class D>
    bool operator()(const std::pair<A, B>& x, const std::pair<C, D>& y) const noexcept {
        return std::string_view(x.first) == std::string_view(y.first) &&
               std::string_view(x.second) == std::string_view(y.second);
    }
};

}  // namespace server
