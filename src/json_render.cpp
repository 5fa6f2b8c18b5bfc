/*
 * Renders dynamic values as JSON by switching on the type index of each value. Scalars are
 * converted in place, while containers go to their own functions, which call value_to_json again
 * for each element, so nesting is followed by recursion. Nothing is kept between calls and the
 * input is not changed.
 */
#include "json_render.hpp"

namespace server {

namespace {

constexpr const char* complex_marker = "<complex>";
constexpr const char* complex_key_marker = "(complex_key)";

// JSON object keys must be text, so integers are written in decimal. Different keys can therefore
// meet: the int32 5 and the string "5" both give "5", and all keys of other types share one
// marker.
std::string key_text(const tavix::ser::Value& key) {
    namespace vi = tavix::ser::value_index;
    switch (key.index()) {
        case vi::byte:
            return std::to_string(static_cast<unsigned>(key.get<vi::byte>()));
        case vi::int16:
            return std::to_string(key.get<vi::int16>());
        case vi::int32:
            return std::to_string(key.get<vi::int32>());
        case vi::string:
            return key.get<vi::string>();
        default:
            return complex_key_marker;
    }
}

}  // namespace

nlohmann::json value_to_json(const tavix::ser::Value& value) {
    namespace vi = tavix::ser::value_index;
    switch (value.index()) {
        case vi::null:
            return nullptr;
        case vi::boolean:
            return value.get<vi::boolean>();
        case vi::byte:
            return static_cast<std::uint64_t>(value.get<vi::byte>());
        case vi::int16:
            return static_cast<std::int64_t>(value.get<vi::int16>());
        case vi::int32:
            return static_cast<std::int64_t>(value.get<vi::int32>());
        case vi::int64:
            return static_cast<std::int64_t>(value.get<vi::int64>());
        case vi::float32:
            // Widening is exact, so the float's rounding becomes visible: 0.1f is dumped as
            // 0.10000000149011612.
            return static_cast<double>(value.get<vi::float32>());
        case vi::float64:
            // NaN and infinity are stored as they are, but nlohmann::json dumps them as null.
            return value.get<vi::float64>();
        case vi::string:
            return value.get<vi::string>();
        case vi::byte_array:
            return bytes_to_hex(value.get<vi::byte_array>());
        case vi::string_array: {
            auto out = nlohmann::json::array();
            for (const auto& text : value.get<vi::string_array>()) {
                out.push_back(text);
            }
            return out;
        }
        case vi::value_array:
            return value_array_to_json(value.get<vi::value_array>());
        case vi::dictionary:
            return dictionary_to_json(value.get<vi::dictionary>());
        case vi::hashtable: {
            const auto& table = value.get<vi::hashtable>();
            // The table is held through a pointer that may be empty; an empty one reads as null,
            // whereas a table without entries reads as {}.
            return table ? hashtable_to_json(*table) : nlohmann::json(nullptr);
        }
        default:
            return complex_marker;
    }
}

nlohmann::json hashtable_to_json(const tavix::ser::Hashtable& table) {
    auto out = nlohmann::json::object();
    // A reference to the map inside out, so filling it fills the result without a copy.
    auto& fields = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, value] : table) {
        // Keys of the same text share one entry; the one seen last stays.
        fields.insert_or_assign(key_text(key), value_to_json(value));
    }
    return out;
}

nlohmann::json dictionary_to_json(const tavix::ser::Dictionary& dictionary) {
    // Starting from an explicit object makes an empty dictionary {}; a default-constructed json
    // would be null.
    auto out = nlohmann::json::object();
    for (const auto& [key, value] : dictionary) {
        out[std::to_string(static_cast<unsigned>(key))] = value_to_json(value);
    }
    return out;
}

nlohmann::json value_array_to_json(const std::vector<tavix::ser::Value>& values) {
    // Likewise, an empty list gives [] and not null.
    auto out = nlohmann::json::array();
    for (const auto& value : values) {
        out.push_back(value_to_json(value));
    }
    return out;
}

std::string bytes_to_hex(const std::vector<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // The byte 0xAF has the nibbles 10 and 15 and gives "AF".
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string interest_groups_text(const std::bitset<256>& groups) {
    auto copy = groups;
    // Set on the copy, so the caller's groups stay as they are. Bit 0 is the last character: with
    // only group 3 set, the text ends in 1001.
    copy.set(0);
    return copy.to_string();
}

}  // namespace server
