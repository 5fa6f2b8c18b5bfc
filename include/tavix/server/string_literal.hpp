#pragma once

// A text usable as a template argument: the parameter names and string defaults of the operation
// models are compile-time data, so the models themselves hold no state.

#include <cstddef>
#include <string_view>

namespace tavix {

// N counts the terminating zero, as for the literal it is made from (StringLiteral<1>{""} is empty).
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            value[i] = text[i];
        }
    }
    constexpr std::string_view view() const noexcept { return {value, N - 1}; }

    char value[N];
};

}  // namespace tavix
