/*
 * Small text helpers plus a whole-file reader. The splitting and prefix functions return views
 * into the caller's text, which must outlive them, while the editing functions change the string
 * in place. Their results differ in sense: replace_all and cut_at return true when they changed
 * the text, ensure_suffix when it had nothing to do.
 */
#include "serialization/string_utils.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tavix::ser {

// "a,b,c" with a limit of 1 gives "a" and "b,c". Adjacent separators give empty parts, and empty
// text gives one empty part.
std::vector<std::string_view> split_string(std::string_view text, char separator, std::size_t max_splits) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The limit is tested only after a cut, so a limit of 0 is never reached.
    for (std::size_t found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, pos)) {
        parts.push_back(text.substr(pos, found - pos));
        pos = found + 1;
        if (parts.size() == max_splits) {
            break;
        }
    }
    parts.push_back(text.substr(pos));
    return parts;
}

std::pair<std::string_view, std::string_view> split_once(std::string_view text, std::string_view delimiter) {
    // find would match an empty delimiter at position 0, so it is treated as not found. An absent
    // delimiter and one at the very end both leave the second half empty.
    const std::size_t found = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (found == std::string_view::npos) {
        return {text, std::string_view{}};
    }
    return {text.substr(0, found), text.substr(found + delimiter.size())};
}

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char delimiter) {
    return split_once(text, std::string_view(&delimiter, 1));
}

bool replace_all(std::string& text, std::string_view from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) {
        return false;
    }
    bool replaced = false;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text, so replacing "a" with "aa" doesn't match its own output.
        pos += to.size();
        replaced = true;
    }
    return replaced;
}

// A word ends at a space, or at the ninth character of an unbroken run, and that ending character
// is part of the result. For one word, "hi there" gives "hi " and "abcdefghijk" gives "abcdefghi".
// With too few endings the whole text is returned.
std::string_view prefix_words(std::string_view text, std::size_t words) {
    constexpr std::size_t max_run = 8;
    if (words == 0) {
        return text.substr(0, 0);
    }
    std::size_t run = 0;  // non-break characters since the previous break
    std::size_t ends = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ' ' && run < max_run) {
            ++run;
            continue;
        }
        // A run of 0 means the previous character was a break too, so repeated spaces count once.
        if (run > 0 && ++ends == words) {
            return text.substr(0, i + 1);
        }
        run = 0;
    }
    return text;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

bool ensure_suffix(std::string& text, std::string_view suffix) {
    if (ends_with(text, suffix)) {
        return true;
    }
    text.append(suffix);
    return false;
}

bool cut_at(std::string& text, char c) {
    const std::size_t found = text.find(c);
    if (found == std::string::npos) {
        return false;
    }
    text.erase(found);
    return true;
}

std::string printable_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Bytes above 0x7F fail this test whether char is signed or not, so multi-byte UTF-8
        // characters vanish, as do tabs and newlines.
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(c);
        }
    }
    return out;
}

std::string read_whole_file(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    std::string content;
    char chunk[16384];
    std::size_t got = 0;
    // fread returns 0 both at the end and on an error, hence the ferror test after the loop.
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        content.append(chunk, got);
    }
    // A read error part-way (EISDIR on a directory, EIO) must not pass for a short file.
    if (std::ferror(file.get())) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    return content;
}

}  // namespace tavix::ser
