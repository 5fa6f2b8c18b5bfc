#pragma once

#include <string_view>

namespace server::web {

// The embedded pages, compiled in from web/: served byte for byte, without a terminating zero.
extern const std::string_view dashboard_html;
extern const std::string_view stats_html;
extern const std::string_view style_css;

}  // namespace server::web
