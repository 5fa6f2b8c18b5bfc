/*
 * Cuts a complete request text into owned strings in a single forward pass. parse_http_request
 * splits the request line, hands whatever follows the '?' to parse_query, then reads header lines
 * until an empty line or an unterminated remainder shows where the body starts. The headers go
 * into a map ordered by HeaderNameLess, so names that differ only in case share one entry.
 */
#include "serialization/http_request.hpp"

#include <algorithm>

#include "serialization/string_utils.hpp"

namespace tavix::ser {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view whitespace = " \t\n\v\f\r";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// Empty parts are skipped, so "a=1&&b=2&a=3" gives a=1 and b=2.
void parse_query(std::string_view query_text, std::map<std::string, std::string, std::less<>>& query) {
    for (const std::string_view part : split_string(query_text, '&')) {
        if (part.empty()) {
            continue;
        }
        const auto [key, value] = split_once(part, '=');
        // The first occurrence of a key wins.
        if (query.find(key) == query.end()) {
            query.emplace(key, value);
        }
    }
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
    });
}

tl::expected<HttpRequest, std::string> parse_http_request(std::string_view text) {
    const std::size_t line_end = text.size() < 2 ? std::string_view::npos : text.find(crlf);
    if (line_end == std::string_view::npos) {
        return tl::unexpected<std::string>("Malformed HTTP: No request line found");
    }

    // Only the first three tokens matter, so stop cutting there; the rest stays in one view.
    const auto tokens = split_string(text.substr(0, line_end), ' ', 3);
    if (tokens.size() < 3) {
        return tl::unexpected<std::string>("Malformed Request Line");
    }

    HttpRequest request;
    request.method = tokens[0];
    request.version = tokens[2];
    const auto [path, query_text] = split_once(tokens[1], '?');
    request.path = path;
    parse_query(query_text, request.query);

    std::size_t pos = line_end + crlf.size();
    while (true) {
        // pos always stands just behind a CRLF that was found, so it never exceeds the size and
        // the subtraction cannot wrap.
        const std::size_t next = text.size() - pos < 2 ? std::string_view::npos : text.find(crlf, pos);
        if (next == std::string_view::npos) {
            // No terminated line left: the unterminated remainder is the body.
            request.body = text.substr(pos);
            break;
        }
        // A CRLF right at pos is the empty line that ends the headers. In "GET /
        // HTTP/1.1\r\n\r\nhi" pos and next are both 16, and the body starts at 18.
        if (next == pos) {
            request.body = text.substr(pos + crlf.size());
            break;
        }
        const std::string_view line = text.substr(pos, next - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            // A repeated header keeps its last value under the first spelling of its name. A line
            // without a colon is skipped.
            request.headers.insert_or_assign(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
        }
        pos = next + crlf.size();
    }
    return request;
}

}  // namespace tavix::ser
