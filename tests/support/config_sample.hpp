#pragma once

#include "config.hpp"

namespace tavix::test {

// A configuration with every field away from its default and the extremes of each width: two
// server entries (one with proxies and reserved strings, one with empty texts and lists), regions
// with an empty entry, a settings path with an embedded zero byte and a present HTTP block.
server::ServerManagerConfig full_config_sample();

// Field-by-field equality written out by hand, independent of any codec's view of the fields.
bool same_config(const server::ProxyConfig& a, const server::ProxyConfig& b);
bool same_config(const server::HttpServerConfig& a, const server::HttpServerConfig& b);
bool same_config(const server::ServerConfig& a, const server::ServerConfig& b);
bool same_config(const server::ServerManagerConfig& a, const server::ServerManagerConfig& b);

}  // namespace tavix::test
