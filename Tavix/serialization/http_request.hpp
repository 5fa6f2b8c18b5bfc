#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tavix::ser {

// Orders header field names without regard to ASCII letter case, so a lookup finds
// "content-length" however the client spelled it; names stay stored as received.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// One HTTP/1.x request; every part is an owned copy of the parsed text.
struct HttpRequest {
    std::string method;
    std::string path;
    std::string version;
    std::map<std::string, std::string, std::less<>> query;
    std::map<std::string, std::string, HeaderNameLess> headers;
    std::string body;
};

// Reads a request held completely in `text`. Literal by design: no percent-decoding, no
// validation of method or version, and the body is whatever follows the header section
// (Content-Length is not consulted). Fails only when there is no request line.
tl::expected<HttpRequest, std::string> parse_http_request(std::string_view text);

}  // namespace tavix::ser
