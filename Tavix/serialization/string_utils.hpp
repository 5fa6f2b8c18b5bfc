#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::ser {

// Cuts `text` at every `separator`, keeping empty parts, until `max_splits` cuts have been made;
// the last view then holds the rest unsplit. The views point into `text`.
std::vector<std::string_view> split_string(std::string_view text, char separator,
                                           std::size_t max_splits = std::numeric_limits<std::size_t>::max());

// The text before and after the first `delimiter`; the whole text and an empty view when it does
// not occur. An empty delimiter counts as not occurring.
std::pair<std::string_view, std::string_view> split_once(std::string_view text, std::string_view delimiter);
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char delimiter);

// Replaces every occurrence left to right, never rescanning an inserted replacement.
// True when something was replaced; an empty `from` replaces nothing.
bool replace_all(std::string& text, std::string_view from, const std::string& to);

// The prefix of `text` up to and including the break that ends its `words`-th word. A break is a
// space, or the character after 8 non-break characters in a row, so long words are cut.
std::string_view prefix_words(std::string_view text, std::size_t words);

bool contains(std::string_view text, std::string_view part);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// True when `text` already ends with `suffix`; otherwise appends it and gives false.
bool ensure_suffix(std::string& text, std::string_view suffix);

// Erases from the first `c` to the end; false (text unchanged) when `c` does not occur.
bool cut_at(std::string& text, char c);

// A copy holding only the bytes 0x20 to 0x7E.
std::string printable_only(std::string_view text);

// The whole content of the file; throws std::system_error (errno, path) when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace tavix::ser
