#include "serialization/http_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using tavix::ser::HttpRequest;
using tavix::ser::parse_http_request;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* no_request_line = "Malformed HTTP: No request line found";
constexpr const char* bad_request_line = "Malformed Request Line";

struct Parts {
    std::string method;
    std::string path;
    std::string version;
    Pairs query;
    Pairs headers;
    std::string body;
};

struct ParseCase {
    const char* name;
    std::string text;
    std::string error;  // empty when the request parses
    Parts parts;
};

// Keeps failure output readable: the case name instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

void expect_parts(const HttpRequest& got, const Parts& want) {
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(Pairs(got.query.begin(), got.query.end()), want.query);
    EXPECT_EQ(Pairs(got.headers.begin(), got.headers.end()), want.headers);
    EXPECT_EQ(got.body, want.body);
}

// Guards the splitting rules of the request line, query and header section: each row is one way a
// literal parser goes wrong (skipping empty tokens, decoding escapes, letting a later key win,
// demanding a blank line, reading Content-Length, accepting bare LF as a line end).
const std::vector<ParseCase>& parse_cases() {
    static const std::vector<ParseCase> cases = {
        {"minimal", "GET / HTTP/1.1\r\n\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"double_space_gives_empty_path", "GET  / HTTP/1.1\r\n\r\n", "", {"GET", "", "/", {}, {}, ""}},
        {"trailing_space_ignored", "GET / HTTP/1.1 \r\n\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"extra_tokens_ignored", "GET / HTTP/1.1 x y\r\n\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"leading_space_gives_empty_method", " GET / HTTP/1.1\r\n\r\n", "", {"", "GET", "/", {}, {}, ""}},
        {"tab_is_part_of_token", "GET\t/ x HTTP/1.1\r\n\r\n", "", {"GET\t/", "x", "HTTP/1.1", {}, {}, ""}},
        {"method_and_version_not_validated", "FOO bar baz\r\n", "", {"FOO", "bar", "baz", {}, {}, ""}},
        {"missing_version", "GET /\r\n\r\n", bad_request_line, {}},
        {"missing_version_trailing_space_parses", "GET / \r\n\r\n", "", {"GET", "/", "", {}, {}, ""}},
        {"empty_request_line", "\r\nGET / HTTP/1.1\r\n\r\n", bad_request_line, {}},
        {"one_space_two_tokens", " \r\n", bad_request_line, {}},
        {"two_spaces_three_empty_tokens", "  \r\n", "", {"", "", "", {}, {}, ""}},
        {"empty_text", "", no_request_line, {}},
        {"one_byte", "G", no_request_line, {}},
        {"lone_cr", "\r", no_request_line, {}},
        {"no_crlf", "GET / HTTP/1.1", no_request_line, {}},
        {"bare_lf", "GET / HTTP/1.1\nHost: x\n\n", no_request_line, {}},
        {"lf_cr_is_not_crlf", "GET / HTTP/1.1\n\r", no_request_line, {}},
        {"query_repeated_and_empty_keys",
         "GET /x?init&app=a=b&&app=c HTTP/1.1\r\n\r\n",
         "",
         {"GET", "/x", "HTTP/1.1", {{"app", "a=b"}, {"init", ""}}, {}, ""}},
        {"query_empty_key", "GET /?=v HTTP/1.1\r\n\r\n", "", {"GET", "/", "HTTP/1.1", {{"", "v"}}, {}, ""}},
        {"query_empty_text", "GET /? HTTP/1.1\r\n\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"query_only_ampersands", "GET /?&&& HTTP/1.1\r\n\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"query_second_question_mark_kept",
         "GET /a?b=?c?d HTTP/1.1\r\n\r\n",
         "",
         {"GET", "/a", "HTTP/1.1", {{"b", "?c?d"}}, {}, ""}},
        {"query_first_empty_value_wins",
         "GET /?k&k=1 HTTP/1.1\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {{"k", ""}}, {}, ""}},
        {"query_keys_ordered_bytewise",
         "GET /?b=1&B=2&a=3 HTTP/1.1\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {{"B", "2"}, {"a", "3"}, {"b", "1"}}, {}, ""}},
        {"nothing_decoded",
         "GET /a%20b?x=1+2 HTTP/1.1\r\n\r\n",
         "",
         {"GET", "/a%20b", "HTTP/1.1", {{"x", "1+2"}}, {}, ""}},
        {"headers_trimmed",
         "GET / HTTP/1.1\r\n \tHost \t:\t example.org \v\f\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"Host", "example.org"}}, ""}},
        {"header_value_keeps_later_colons",
         "GET / HTTP/1.1\r\nX: a:b: c\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"X", "a:b: c"}}, ""}},
        {"later_header_replaces",
         "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", "2"}}, ""}},
        // Field names are case-insensitive: a differently cased repeat is the same field; the
        // spelling first received stays.
        {"header_case_repeat_replaces",
         "GET / HTTP/1.1\r\nContent-Type: a\r\ncontent-type: b\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"Content-Type", "b"}}, ""}},
        {"header_without_colon_skipped",
         "GET / HTTP/1.1\r\nnot a header\r\nA: 1\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", "1"}}, ""}},
        {"empty_header_name_stored",
         "GET / HTTP/1.1\r\n : v\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"", "v"}}, ""}},
        {"empty_header_value",
         "GET / HTTP/1.1\r\nA:\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", ""}}, ""}},
        {"unterminated_header_becomes_body",
         "GET / HTTP/1.1\r\nA: 1\r\nB: 2",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", "1"}}, "B: 2"}},
        {"no_blank_line_empty_body",
         "GET / HTTP/1.1\r\nA: 1\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", "1"}}, ""}},
        {"request_line_only", "GET / HTTP/1.1\r\n", "", {"GET", "/", "HTTP/1.1", {}, {}, ""}},
        {"single_byte_after_headers_is_body",
         "GET / HTTP/1.1\r\n\r",
         "",
         {"GET", "/", "HTTP/1.1", {}, {}, "\r"}},
        {"body_ignores_content_length",
         "POST /batch HTTP/1.1\r\nContent-Length: 2\r\n\r\n[1,2,3]\r\n\r\nmore",
         "",
         {"POST", "/batch", "HTTP/1.1", {}, {{"Content-Length", "2"}}, "[1,2,3]\r\n\r\nmore"}},
        {"bare_lf_inside_header_section",
         "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n",
         "",
         {"GET", "/", "HTTP/1.1", {}, {{"A", "1\nB: 2"}}, ""}},
        {"nul_bytes_kept",
         std::string("G\0T /\0 H\r\nK\0: v\0\r\n\r\nb\0", 22),
         "",
         {std::string("G\0T", 3),
          std::string("/\0", 2),
          "H",
          {},
          {{std::string("K\0", 2), std::string("v\0", 2)}},
          std::string("b\0", 2)}},
    };
    return cases;
}

class ParseHttpRequest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpRequest, GivesPartsOrError) {
    const ParseCase& c = GetParam();
    const auto result = parse_http_request(c.text);
    if (!c.error.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_parts(*result, c.parts);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseHttpRequest, testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards against a parser that needs the whole request: fed any prefix (a request arriving in
// pieces), it must give exactly what the rules make of the bytes it has been given, never read past
// them, and only store header lines whose CR LF has arrived.
TEST(ParseHttpRequestPrefix, EveryByteOffsetParsesWhatItHas) {
    const std::string line = "GET /stats?app=a&v=1 HTTP/1.1\r\n";
    const std::string host = "Host: h\r\n";
    const std::string type = "Content-Type: text/plain\r\n";
    const std::string blank = "\r\n";
    const std::string body = "hello\r\n";
    const std::string text = line + host + type + blank + body;
    const std::size_t host_end = line.size() + host.size();
    const std::size_t type_end = host_end + type.size();
    const std::size_t blank_end = type_end + blank.size();

    for (std::size_t k = 0; k <= text.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        // A copy of exactly k bytes, so ASan catches any read past the prefix.
        const std::string prefix = text.substr(0, k);
        const auto result = parse_http_request(prefix);
        if (k < line.size()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), no_request_line);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        Parts want{"GET", "/stats", "HTTP/1.1", {{"app", "a"}, {"v", "1"}}, {}, ""};
        if (k < host_end) {
            want.body = prefix.substr(line.size());
        } else if (k < type_end) {
            want.headers = {{"Host", "h"}};
            want.body = prefix.substr(host_end);
        } else {
            want.headers = {{"Content-Type", "text/plain"}, {"Host", "h"}};
            want.body = k < blank_end ? prefix.substr(type_end) : prefix.substr(blank_end);
        }
        expect_parts(*result, want);
    }
}

// Guards the case-insensitive lookup of field names: a client writing "content-length" or
// "HOST" must be found under the canonical spelling, while the name stays as the client sent it.
TEST(ParseHttpRequestHeaders, LookupIgnoresCaseAndKeepsSpelling) {
    const auto result =
        parse_http_request("POST / HTTP/1.1\r\nHOST: a\r\ncontent-length: 3\r\nX-b: 1\r\n\r\nabc");
    ASSERT_TRUE(result.has_value());
    const auto& headers = result->headers;

    const auto length = headers.find("Content-Length");
    ASSERT_NE(length, headers.end());
    EXPECT_EQ(length->first, "content-length");
    EXPECT_EQ(length->second, "3");
    EXPECT_TRUE(headers.contains("host"));
    EXPECT_TRUE(headers.contains(std::string_view("x-B")));
    EXPECT_FALSE(headers.contains("X-b "));
    EXPECT_FALSE(headers.contains("Host2"));
    EXPECT_EQ(headers.size(), 3u);
}

TEST(ParseHttpRequestHeaders, NameOrderFoldsOnlyAsciiLetters) {
    const tavix::ser::HeaderNameLess less;
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("ab", "ABC"));
    // Folding by setting bit 0x20 would make '[' equal '{' and '@' equal '`'; only letters fold.
    EXPECT_TRUE(less("[", "{"));
    EXPECT_FALSE(less("{", "["));
    EXPECT_TRUE(less("@", "`"));
    // High bytes compare unsigned, so they sort after ASCII and do not fold.
    EXPECT_TRUE(less("z", "\xC3\xA9"));
    EXPECT_TRUE(less("\xC3\x89", "\xC3\xA9"));
}

// Guards against the result pointing into the caller's buffer.
TEST(ParseHttpRequestOwnership, ResultOutlivesInput) {
    auto text = std::make_unique<std::string>("GET /p?k=v HTTP/1.1\r\nH: x\r\n\r\nbody");
    const auto result = parse_http_request(*text);
    text.reset();
    ASSERT_TRUE(result.has_value());
    expect_parts(*result, {"GET", "/p", "HTTP/1.1", {{"k", "v"}}, {{"H", "x"}}, "body"});
}

}  // namespace
