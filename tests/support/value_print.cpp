/*
 * Prints a value as its type index, a mark when it does not own its data, and its contents in
 * braces. Lists and dictionaries call PrintTo again for their elements, while hashtables and other
 * sized types show only a count. A type that fits no branch leaves the braces empty.
 */
#include "support/value_print.hpp"

#include <type_traits>

namespace tavix::ser {

void PrintTo(const Value& value, std::ostream* out) {
    *out << "Value#" << value.index() << (value.owns() ? "" : "(ref)") << "{";
    value.visit([out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool and unsigned char must come before the arithmetic branch, which would print true as
        // 1 and 65 as the letter A.
        if constexpr (std::is_same_v<T, bool>) {
            *out << (x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, unsigned char>) {
            *out << static_cast<int>(x);
        } else if constexpr (std::is_arithmetic_v<T>) {
            *out << x;
        } else if constexpr (std::is_same_v<T, std::string>) {
            *out << '"' << x << '"';
        } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
            for (std::size_t i = 0; i < x.size(); ++i) {
                *out << (i ? ", " : "");
                PrintTo(x[i], out);
            }
        } else if constexpr (std::is_same_v<T, Dictionary>) {
            for (const auto& [key, v] : x) {
                *out << static_cast<int>(key) << ": ";
                PrintTo(v, out);
                *out << "; ";
            }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Hashtable>>) {
            // The pointer itself may be null, so it is tested before size() is called.
            if (!x) {
                *out << "null table";
            } else {
                *out << x->size() << " entries";
            }
        } else if constexpr (requires { x.size(); }) {
            *out << x.size() << " elements";
        }
    });
    *out << "}";
}

}  // namespace tavix::ser
