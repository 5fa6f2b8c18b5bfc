#pragma once

#include "config.hpp"

namespace tavix::test {

// A configuration with every field away from its default and the extremes of each width: two
// server entries (one with proxies and reserved strings, one with empty texts and lists), regions
// with an empty entry, a settings path with an embedded zero byte and a present HTTP block.
server::ServerManagerConfig full_config_sample();

}  // namespace tavix::test
