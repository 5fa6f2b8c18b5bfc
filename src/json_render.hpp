#pragma once

#include <bitset>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serialization/value.hpp"

namespace server {

// Admin API rendering of dynamic values: a fixed, lossy mapping. Scalars, strings, string arrays,
// value arrays, dictionaries and hashtables map to their JSON counterparts, a byte array to hex
// text, everything else to the marker "<complex>" (a hashtable key that is no integer up to 32 bits
// and no string to "(complex_key)"). Strings are copied as they are; the dump replaces bytes that
// are not UTF-8.
nlohmann::json value_to_json(const tavix::ser::Value& value);
nlohmann::json hashtable_to_json(const tavix::ser::Hashtable& table);
nlohmann::json dictionary_to_json(const tavix::ser::Dictionary& dictionary);
nlohmann::json value_array_to_json(const std::vector<tavix::ser::Value>& values);

// Upper-case hex, two digits per byte, high nibble first.
std::string bytes_to_hex(const std::vector<unsigned char>& bytes);

// 256 characters '0'/'1', group 255 first; group 0 always reads as set.
std::string interest_groups_text(const std::bitset<256>& groups);

}  // namespace server
