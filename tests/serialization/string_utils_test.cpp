#include "serialization/string_utils.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

using namespace tavix::ser;

constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

struct SplitCase {
    std::string text;
    char separator;
    std::size_t limit;
    std::vector<std::string> parts;
};

// Guards against dropping empty parts (the router relies on a leading empty segment), against a
// limit that stops one cut early or late, and against a limit of 0 being taken as "no cuts".
TEST(SplitString, KeepsEmptyPartsAndHonoursLimit) {
    const std::vector<SplitCase> cases = {
        {"a//b", '/', no_limit, {"a", "", "b"}},
        {"/a/", '/', no_limit, {"", "a", ""}},
        {"", '/', no_limit, {""}},
        {"/", '/', no_limit, {"", ""}},
        {"abc", '/', no_limit, {"abc"}},
        {"c1;c2;c3;c4;c5", ';', 3, {"c1", "c2", "c3", "c4;c5"}},
        {"c1;c2;c3", ';', 3, {"c1", "c2", "c3"}},
        {"c1;c2;c3;", ';', 3, {"c1", "c2", "c3", ""}},
        {"a;b", ';', 1, {"a", "b"}},
        {"a;b;c", ';', 1, {"a", "b;c"}},
        {"a;b;c", ';', 0, {"a", "b", "c"}},
        {"1.8", '.', no_limit, {"1", "8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
        const auto views = split_string(c.text, c.separator, c.limit);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.parts);
        // Views must point into the text, not into copies.
        for (const auto v : views) {
            EXPECT_GE(v.data(), c.text.data());
            EXPECT_LE(v.data() + v.size(), c.text.data() + c.text.size());
        }
    }
}

TEST(SplitOnce, SplitsAtFirstOccurrence) {
    struct Case {
        std::string text;
        std::string delimiter;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"key=value=x", "=", "key", "value=x"},
        {"no delimiter", "=", "no delimiter", ""},
        {"a::b::c", "::", "a", "b::c"},
        {"=x", "=", "", "x"},
        {"x=", "=", "x", ""},
        {"", "=", "", ""},
        // An empty delimiter counts as absent.
        {"abc", "", "abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + c.delimiter);
        const auto [before, after] = split_once(c.text, std::string_view(c.delimiter));
        EXPECT_EQ(before, c.before);
        EXPECT_EQ(after, c.after);
        if (c.delimiter.size() == 1) {
            const auto [b, a] = split_once(c.text, c.delimiter[0]);
            EXPECT_EQ(b, c.before);
            EXPECT_EQ(a, c.after);
        }
    }
}

// Guards against rescanning an inserted replacement (an endless loop when it contains the text
// it replaces) and against reporting success when nothing changed.
TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        std::string result;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"a.b.c", ".", "::", "a::b::c", true},
        {"aaa", "a", "aa", "aaaaaa", true},
        {"aaaa", "aa", "b", "bb", true},
        {"abab", "ab", "", "", true},
        {"abc", "x", "y", "abc", false},
        {"abc", "", "y", "abc", false},
        {"", "a", "b", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.from + " / " + c.to);
        std::string text = c.text;
        EXPECT_EQ(replace_all(text, c.from, c.to), c.replaced);
        EXPECT_EQ(text, c.result);
    }
}

// Guards the word-end counting: spaces in a row make one break each but no extra words, and a
// run of 8 non-space characters forces a break at the 9th, which belongs to the prefix.
TEST(PrefixWords, CountsWordEndsAndCutsLongWords) {
    struct Case {
        std::string text;
        std::size_t words;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"one two three", 1, "one "},
        {"one two three", 2, "one two "},
        {"one two three", 3, "one two three"},
        {"one two three", 9, "one two three"},
        {"one two three", 0, ""},
        {"", 3, ""},
        {"  one  two", 1, "  one "},
        {"one   two x", 2, "one   two "},
        {"abcdefghij", 1, "abcdefghi"},
        {"abcdefghijklmnopqrs", 2, "abcdefghijklmnopqr"},
        {"abcdefgh ij", 1, "abcdefgh "},
        {"abcdefgh ij", 2, "abcdefgh ij"},
        {"        ", 1, "        "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "' n=" + std::to_string(c.words));
        const auto prefix = prefix_words(c.text, c.words);
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(prefix.data(), c.text.data());
    }
}

TEST(TextPredicates, EmptyPartsAlwaysMatch) {
    EXPECT_TRUE(contains("hello", "ell"));
    EXPECT_FALSE(contains("hello", "elo"));
    EXPECT_TRUE(contains("hello", ""));
    EXPECT_TRUE(contains("", ""));
    EXPECT_FALSE(contains("", "a"));

    EXPECT_TRUE(starts_with("hello", "he"));
    EXPECT_FALSE(starts_with("hello", "el"));
    EXPECT_FALSE(starts_with("he", "hello"));
    EXPECT_TRUE(starts_with("hello", ""));
    // The prefix occurs later, but not at the start.
    EXPECT_FALSE(starts_with("ahah", "ha"));

    EXPECT_TRUE(ends_with("hello", "llo"));
    EXPECT_FALSE(ends_with("hello", "ll"));
    EXPECT_FALSE(ends_with("lo", "hello"));
    EXPECT_TRUE(ends_with("hello", ""));
}

TEST(InPlaceEdits, EnsureSuffixAndCutAt) {
    std::string path = "/apps";
    EXPECT_FALSE(ensure_suffix(path, "/"));
    EXPECT_EQ(path, "/apps/");
    EXPECT_TRUE(ensure_suffix(path, "/"));
    EXPECT_EQ(path, "/apps/");
    EXPECT_TRUE(ensure_suffix(path, ""));
    EXPECT_EQ(path, "/apps/");

    std::string line = "value # comment # more";
    EXPECT_TRUE(cut_at(line, '#'));
    EXPECT_EQ(line, "value ");
    EXPECT_FALSE(cut_at(line, '#'));
    EXPECT_EQ(line, "value ");
    std::string whole = "#all";
    EXPECT_TRUE(cut_at(whole, '#'));
    EXPECT_EQ(whole, "");
}

// Guards the byte range: 0x7F and high bytes (negative as char) must go, 0x20 and 0x7E stay.
TEST(PrintableOnly, KeepsOnly0x20To0x7E) {
    const std::string text(
        "\x1F \x20~\x7E\x7F\x80\xFF"
        "a\0b\tc\n",
        14);
    EXPECT_EQ(printable_only(text), "  ~~abc");
    EXPECT_EQ(printable_only(""), "");
}

TEST(ReadWholeFile, ReadsBinaryContent) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavix_read_whole_file_" + std::to_string(::getpid()) + ".bin");
    std::string content(70000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    {
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    EXPECT_EQ(read_whole_file(path.string()), content);
    std::filesystem::remove(path);
}

// Guards against a missing file reading as empty: the error must carry errno and the path.
TEST(ReadWholeFile, MissingFileRaisesSystemError) {
    const std::string path = "/nonexistent-dir-tavix/none.txt";
    try {
        read_whole_file(path);
        FAIL() << "no error raised";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
}

// Guards against a directory (opens, then fails to read) passing for an empty file.
TEST(ReadWholeFile, DirectoryRaisesSystemError) {
    EXPECT_THROW(read_whole_file(std::filesystem::temp_directory_path().string()), std::system_error);
}

}  // namespace
