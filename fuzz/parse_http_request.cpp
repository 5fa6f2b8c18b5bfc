// Feeds arbitrary bytes to the HTTP request parser and checks what must hold for any input: it
// returns one of its two error texts or a request whose parts are copies of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serialization/http_request.hpp"
#include "serialization/string_utils.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool inside(std::string_view text, std::string_view part) {
    return part.empty() || text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto result = tavix::ser::parse_http_request(text);
    if (!result) {
        check(result.error() == "Malformed HTTP: No request line found" ||
              result.error() == "Malformed Request Line");
    } else {
        const std::string_view request_line = text.substr(0, text.find("\r\n"));
        check(inside(request_line, result->method));
        check(inside(request_line, result->path));
        check(inside(request_line, result->version));
        check(text.ends_with(result->body));
        for (const auto& [name, value] : result->headers) {
            check(inside(text, name) && inside(text, value));
        }
        for (const auto& [key, value] : result->query) {
            check(inside(request_line, key) && inside(request_line, value));
        }
    }

    // Joining the parts again must give back the text, whatever the limit.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        const auto parts = tavix::ser::split_string(text, '/', limit);
        check(!parts.empty() && (limit == 0 || parts.size() <= limit + 1));
        std::string joined(parts.front());
        for (std::size_t i = 1; i < parts.size(); ++i) {
            joined.push_back('/');
            joined.append(parts[i]);
        }
        check(joined == text);
    }
    return 0;
}
