/*
 * Drives the configuration loader from YAML text to a finished record, and then the small number,
 * switch and region helpers on their own. Two tables do most of the work: one pairs a document
 * with the edits that turn a default ServerManagerConfig into the expected one, the other pairs a
 * rejected document with its full error text. A parameterized test runs once per row and compares
 * whole records or whole messages. Region names pass through two stages, since parse_config stores
 * them as written and resolve_regions later turns them into codes, so a bad name surfaces only in
 * the second stage.
 */
#include "config.hpp"

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace server {

// Readable failure output for whole records.
void PrintTo(const ServerManagerConfig& c, std::ostream* os) {
    *os << fmt::format(
        "{{regions=[{}] EnableIPv6={} NoBanner={} MaxConnections={} MaxGamePeers={} "
        "TickTimeBudget={} FootprintBytes={} FootprintComplexity={} ExceedKill={} "
        "SettingsDatabase='{}'",
        fmt::join(c.regions, ","), c.EnableIPv6, c.NoBanner, c.MaxConnections, c.MaxGamePeers,
        c.TickTimeBudget, c.MaxRoomFootprintBytes, c.MaxRoomFootprintComplexity, c.MaxRoomFootprintExceedKill,
        c.SettingsDatabase);
    // HTTP is an optional, and printing it only when present makes an absent block look different
    // from an empty one, which the loader also keeps apart.
    if (c.HTTP) {
        *os << fmt::format(" HTTP={{{} {} {}}}", c.HTTP->enabled, c.HTTP->address, c.HTTP->port);
    }
    for (const ServerConfig& s : c.servers) {
        *os << fmt::format(" server{{{} {} unsol={} sub={} skip={} stun={}:{} ext='{}' proxies=[",
                           server_type_name(s.type), s.port, s.allow_unsolicited, s.subprocess, s.skip,
                           s.stun_host, s.stun_port, s.external_address);
        // The protocol is printed as its number, so a TCP/UDP mix-up shows as two different
        // integers in the failure text.
        for (const ProxyConfig& p : s.proxies) {
            *os << fmt::format("{}:{} ", static_cast<int>(p.protocol), p.address);
        }
        *os << "]}";
    }
    *os << "}";
}

namespace {

using tavix::ITransportProtocol;

// Members other than type and port stay at their defaults, so a row built from this spells out
// only what its document changes.
ServerConfig entry(ServerType type, std::uint16_t port) {
    ServerConfig s;
    s.type = type;
    s.port = port;
    return s;
}

// One document that must load. Because the edits are applied to a default record, a row also
// asserts that every setting it does not mention stays at its default.
struct LoadCase {
    // Becomes part of the GoogleTest test name, so it must be unique within the table and use only
    // letters, digits and underscores.
    const char* name;
    std::string yaml;
    std::function<void(ServerManagerConfig&)> expect;  // applied to the defaults
    // Expected warning texts in the order they are logged. Left out, the list is empty and the row
    // demands that no warning appears.
    std::vector<std::string> warnings = {};

    // GoogleTest finds this through argument-dependent lookup and prints the short name instead of
    // the raw bytes of the row.
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

// An edit function with an empty body means the document must yield the plain defaults. Switches
// and numbers do not raise errors here: an unknown word reads as false, text without leading
// digits reads as 0, and "-1" in an unsigned 32-bit field becomes 4294967295. A key with a null
// value mostly counts as absent, yet EnableIPv6 with a null reads as empty text and so turns off.
const std::vector<LoadCase> load_cases = {
    {"only_empty_servers_gives_defaults", "Servers: {}\n", [](ServerManagerConfig&) {}},
    {"ccu_alias", "CCU: 500\n", [](ServerManagerConfig& c) { c.MaxConnections = 500; }},
    {"max_connections", "MaxConnections: 42\n", [](ServerManagerConfig& c) { c.MaxConnections = 42; }},
    {"null_max_connections_keeps_ccu", "CCU: 500\nMaxConnections:\n",
     [](ServerManagerConfig& c) { c.MaxConnections = 500; }},
    {"switches_any_case", "NoBanner: YES\nEnableIPv6: 1\nMaxRoomFootprintExceedKill: True\n",
     [](ServerManagerConfig& c) {
         // EnableIPv6 is not set here although the document turns it on, because its default is
         // already true. That is also why the rows below test the false readings on that key: a
         // false result differs from the default there.
         c.NoBanner = true;
         c.MaxRoomFootprintExceedKill = true;
     }},
    {"ipv6_false", "EnableIPv6: false\n", [](ServerManagerConfig& c) { c.EnableIPv6 = false; }},
    {"ipv6_no", "EnableIPv6: no\n", [](ServerManagerConfig& c) { c.EnableIPv6 = false; }},
    {"ipv6_off_is_not_a_true_word", "EnableIPv6: off\n",
     [](ServerManagerConfig& c) { c.EnableIPv6 = false; }},
    {"ipv6_null_reads_empty_text", "EnableIPv6:\n", [](ServerManagerConfig& c) { c.EnableIPv6 = false; }},
    {"switch_maybe_is_false", "NoBanner: maybe\n", [](ServerManagerConfig&) {}},
    {"number_stops_at_first_non_digit", "TickTimeBudget: 12abc\n",
     [](ServerManagerConfig& c) { c.TickTimeBudget = 12; }},
    {"number_without_digits_is_zero", "TickTimeBudget: abc\n",
     [](ServerManagerConfig& c) { c.TickTimeBudget = 0; }},
    {"number_from_a_map_is_zero", "TickTimeBudget: {a: 1}\n",
     [](ServerManagerConfig& c) { c.TickTimeBudget = 0; }},
    {"minus_one_wraps", "MaxGamePeers: -1\n", [](ServerManagerConfig& c) { c.MaxGamePeers = 4294967295u; }},
    {"footprints_and_database",
     "MaxRoomFootprintBytes: 1000\nMaxRoomFootprintComplexity: 99\nSettingsDatabase: 'db.sqlite:ro'\n",
     [](ServerManagerConfig& c) {
         c.MaxRoomFootprintBytes = 1000;
         c.MaxRoomFootprintComplexity = 99;
         // The value is kept whole; the part after the colon is not split off by the loader.
         c.SettingsDatabase = "db.sqlite:ro";
     }},
    {"regions_kept_unresolved", "Regions: [europe, eu, ussc, {a: b}]\n",
     [](ServerManagerConfig& c) {
         // Both "europe" and "eu" survive because nothing is resolved or merged at this stage. The
         // map item has no scalar text and is stored as an empty string, which keeps the list at
         // four items.
         c.regions = {"europe", "eu", "ussc", ""};
     }},
    {"empty_regions", "Regions: []\n", [](ServerManagerConfig&) {}},
    {"external_is_ignored_with_a_warning",
     "External: {anything: [1, 2]}\n",
     [](ServerManagerConfig&) {},
     {"The 'External' configuration block is deprecated and will be ignored. Please migrate to using "
      "'proxies' within the 'Servers' block."}},
    {"servers_grouped_by_type_in_byte_order",
     "Servers:\n  NameServer:\n    - port: 5058\n  GameServer:\n    - port: 5056\n    - port: 5057\n",
     [](ServerManagerConfig& c) {
         // The document lists NameServer first, but types are handled in byte order of their keys,
         // giving GameServer, MasterServer, NameServer. Entries within one type keep their
         // document order.
         c.servers = {entry(ServerType::GameServer, 5056), entry(ServerType::GameServer, 5057),
                      entry(ServerType::NameServer, 5058)};
     }},
    {"entry_with_every_key",
     "Servers:\n  MasterServer:\n    - port: 5055\n      allow_unsolicited: yes\n      subprocess: true\n"
     "      stun_server: stun.example.org\n      external_address: 10.0.0.1:5055\n"
     "      proxies:\n        - {protocol: WebSocket, address: 'ws://a'}\n        - {address: 'tcp://b'}\n"
     "        - {protocol: UDP, address: 'udp://c'}\n",
     [](ServerManagerConfig& c) {
         ServerConfig s = entry(ServerType::MasterServer, 5055);
         s.allow_unsolicited = true;
         s.subprocess = true;
         // A plain string for stun_server fills the host alone and leaves stun_port at its
         // default; the map form further down can set both.
         s.stun_host = "stun.example.org";
         s.external_address = "10.0.0.1:5055";
         // The second proxy in the document has no protocol key, so TCP is the value used when it
         // is missing.
         s.proxies = {{ITransportProtocol::WebSocket, "ws://a"},
                      {ITransportProtocol::TCP, "tcp://b"},
                      {ITransportProtocol::UDP, "udp://c"}};
         c.servers = {s};
     }},
    {"null_optionals_are_absent",
     "Servers:\n  GameServer:\n    - port: 1\n      allow_unsolicited:\n      stun_server:\n"
     "      external_address:\n      address: a\n      proxies:\n",
     [](ServerManagerConfig& c) {
         ServerConfig s = entry(ServerType::GameServer, 1);
         // The null external_address counts as absent, so it does not clash with 'address' and the
         // deprecated key supplies the value. The other null keys leave their fields at the
         // defaults, with no error for a null proxies list.
         s.external_address = "a";
         c.servers = {s};
     },
     {"The 'address' key at Servers.GameServer[0] is deprecated. Please migrate to using "
      "'external_address'."}},
    {"stun_map_with_port",
     "Servers:\n  GameServer:\n    - port: 1\n      stun_server: {host: h, port: 3478}\n",
     [](ServerManagerConfig& c) {
         ServerConfig s = entry(ServerType::GameServer, 1);
         s.stun_host = "h";
         s.stun_port = 3478;
         c.servers = {s};
     }},
    {"stun_map_without_port", "Servers:\n  GameServer:\n    - port: 1\n      stun_server: {host: h}\n",
     [](ServerManagerConfig& c) {
         ServerConfig s = entry(ServerType::GameServer, 1);
         s.stun_host = "h";
         // With no port in the map, stun_port keeps the default that entry() left in place.
         c.servers = {s};
     }},
    {"ports_saturate_and_wrap",
     "Servers:\n  GameServer:\n    - port: 70000\n  NameServer:\n    - port: 0\n  MasterServer:\n"
     "    - port: ' +12x'\n",
     [](ServerManagerConfig& c) {
         // 70000 does not fit 16 bits and becomes 65535 instead of wrapping to 4464. For ' +12x'
         // the leading space is skipped, the plus accepted and reading stops at the x, giving 12.
         // Port 0 is accepted by the loader.
         c.servers = {entry(ServerType::GameServer, 65535), entry(ServerType::MasterServer, 12),
                      entry(ServerType::NameServer, 0)};
     }},
    {"port_minus_one_is_max", "Servers:\n  GameServer:\n    - port: -1\n",
     [](ServerManagerConfig& c) { c.servers = {entry(ServerType::GameServer, 65535)}; }},
    {"deprecated_address_warns_per_entry",
     "Servers:\n  GameServer:\n    - port: 1\n      address: x\n    - port: 2\n      address: y\n",
     [](ServerManagerConfig& c) {
         // Each entry that uses the old key logs its own warning with its zero-based index, so two
         // entries must give two messages, in document order.
         ServerConfig a = entry(ServerType::GameServer, 1);
         a.external_address = "x";
         ServerConfig b = entry(ServerType::GameServer, 2);
         b.external_address = "y";
         c.servers = {a, b};
     },
     {"The 'address' key at Servers.GameServer[0] is deprecated. Please migrate to using 'external_address'.",
      "The 'address' key at Servers.GameServer[1] is deprecated. Please migrate to using "
      "'external_address'."}},
    {"http_only_port_is_switched_off", "HTTP:\n  port: 8080\n",
     [](ServerManagerConfig& c) {
         // Having the block is not enough to turn HTTP on: without 'enabled' or 'active' it stays
         // false. The address falls back to loopback.
         c.HTTP = HttpServerConfig{false, "127.0.0.1", 8080};
     }},
    {"http_active_alias", "HTTP: {active: true}\n",
     [](ServerManagerConfig& c) {
         // 'active' has the same effect as 'enabled', and the port falls back to 5088 when the
         // block gives none.
         c.HTTP = HttpServerConfig{true, "127.0.0.1", 5088};
     }},
    {"http_enabled_with_null_active", "HTTP: {enabled: yes, active: ~, address: 0.0.0.0}\n",
     [](ServerManagerConfig& c) {
         // A null 'active' counts as absent, so it does not trigger the "use only one of" error
         // next to 'enabled'.
         c.HTTP = HttpServerConfig{true, "0.0.0.0", 5088};
     }},
    {"http_empty_block", "HTTP: {}\n", [](ServerManagerConfig& c) { c.HTTP = HttpServerConfig{}; }},
};

// Holds no state; it ties the row type to TEST_P, which needs a fixture derived from
// TestWithParam.
class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

// Guards every key, alias and default of the loader, and that warnings are logged (and only those).
TEST_P(ConfigLoad, YieldsRecord) {
    const LoadCase& c = GetParam();
    // Must exist before parse_config runs, so that warnings logged during loading are captured.
    support::LogCapture logs;
    ServerManagerConfig expected;
    c.expect(expected);
    // Compares the whole record, so a value that lands in the wrong field fails even when the
    // intended field happens to match.
    EXPECT_EQ(parse_config(c.yaml), expected);
    // Compares the full list, so a missing, extra or reordered warning fails the row.
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
    // Looks at captured records of every level, not just warnings, so any message under another
    // logger name fails here.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.logger, "ConfigParser");
    }
}

// Naming tests by row lets a single document be run through a filter such as
// Cases/ConfigLoad.YieldsRecord/ccu_alias.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoad, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One document that must be refused, with the one message it has to produce.
struct ErrorCase {
    const char* name;
    std::string yaml;
    // The complete exception text, compared for equality. Apart from a wrong root type, it carries
    // the path to the faulty node, such as Servers.GameServer[1], with indexes counted from zero.
    std::string error;

    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Several rows pin which error comes first. Among unknown keys the smallest in byte order is
// named, so 'Zeta' precedes 'beta' because capitals sort before small letters. On a port clash
// between types, GameServer is handled before NameServer and claims the port, so NameServer is
// blamed even when written first. In the control-byte row the escapes are decoded by the YAML
// reader, not by C++, and the real bytes must come out as \x00, \x0d and \x0a.
const std::vector<ErrorCase> error_cases = {
    {"empty_file", "", "Root of config must be a map"},
    {"root_sequence", "- a\n- b\n", "Root of config must be a map"},
    {"root_scalar", "hello\n", "Root of config must be a map"},
    {"ccu_and_max_connections", "MaxConnections: 1\nCCU: 2\n",
     "Config error at root: use only one of 'MaxConnections' or 'CCU'"},
    {"unknown_top_level_key", "Servers: {}\nservers: {}\n",
     "Config error at servers: unknown top-level key: servers"},
    {"control_bytes_in_key_escaped", std::string("Servers: {}\n\"a\\0b\\r\\nc\": 1\n"),
     "Config error at a\\x00b\\x0d\\x0ac: unknown top-level key: a\\x00b\\x0d\\x0ac"},
    {"regions_not_sequence", "Regions: eu\n", "Config error at Regions: expected a sequence"},
    {"servers_not_map", "Servers: [a]\n", "Config error at Servers: expected a map"},
    {"unknown_server_type", "Servers:\n  Gameserver: []\n",
     "Config error at Servers.Gameserver: Unknown ServerType: Gameserver"},
    {"type_not_sequence", "Servers:\n  NameServer: {port: 1}\n",
     "Config error at Servers.NameServer: expected a sequence"},
    {"entry_not_map", "Servers:\n  NameServer: [5058]\n",
     "Config error at Servers.NameServer[0]: expected a map"},
    {"entry_unknown_key", "Servers:\n  GameServer:\n    - {port: 1, Port: 2}\n",
     "Config error at Servers.GameServer[0]: unknown key 'Port'"},
    {"entry_first_unknown_key_in_byte_order",
     "Servers:\n  GameServer:\n    - {port: 1, zeta: 1, Zeta: 2, beta: 3}\n",
     "Config error at Servers.GameServer[0]: unknown key 'Zeta'"},
    {"unknown_key_reported_before_missing_port", "Servers:\n  GameServer:\n    - {host: 1}\n",
     "Config error at Servers.GameServer[0]: unknown key 'host'"},
    {"missing_port", "Servers:\n  GameServer:\n    - port: 1\n    - {external_address: a}\n",
     "Config error at Servers.GameServer[1]: missing required key 'port'"},
    {"null_port_is_missing", "Servers:\n  GameServer:\n    - port:\n",
     "Config error at Servers.GameServer[0]: missing required key 'port'"},
    {"stun_map_without_host", "Servers:\n  GameServer:\n    - {port: 1, stun_server: {port: 3478}}\n",
     "Config error at Servers.GameServer[0].stun_server: missing required key 'host'"},
    {"stun_map_unknown_key", "Servers:\n  GameServer:\n    - {port: 1, stun_server: {host: h, hots: x}}\n",
     "Config error at Servers.GameServer[0].stun_server: unknown key 'hots'"},
    {"stun_sequence", "Servers:\n  GameServer:\n    - {port: 1, stun_server: [h]}\n",
     "Config error at Servers.GameServer[0].stun_server: expected a string or a map"},
    {"both_addresses", "Servers:\n  GameServer:\n    - {port: 1, address: a, external_address: b}\n",
     "Config error at Servers.GameServer[0]: use only one of 'external_address' or 'address'"},
    {"proxies_not_sequence", "Servers:\n  GameServer:\n    - {port: 1, proxies: {address: a}}\n",
     "Config error at Servers.GameServer[0].proxies: expected a sequence"},
    {"proxy_not_map", "Servers:\n  GameServer:\n    - {port: 1, proxies: [a]}\n",
     "Config error at Servers.GameServer[0].proxies[0]: expected a map"},
    {"proxy_unknown_key", "Servers:\n  GameServer:\n    - {port: 1, proxies: [{address: a, port: 1}]}\n",
     "Config error at Servers.GameServer[0].proxies[0]: unknown key 'port'"},
    {"proxy_protocol_case_matters",
     "Servers:\n  GameServer:\n    - {port: 1, proxies: [{address: a}, {protocol: udp, address: b}]}\n",
     "Config error at Servers.GameServer[0].proxies[1].protocol: Unknown protocol: udp"},
    {"proxy_without_address", "Servers:\n  GameServer:\n    - {port: 1, proxies: [{protocol: TCP}]}\n",
     "Config error at Servers.GameServer[0].proxies[0]: missing required key 'address'"},
    {"http_not_map", "HTTP: on\n", "Config error at HTTP: expected a map"},
    {"http_unknown_key", "HTTP: {enabled: true, host: x}\n", "Config error at HTTP: unknown key 'host'"},
    {"http_enabled_and_active", "HTTP: {enabled: true, active: false}\n",
     "Config error at HTTP: use only one of 'enabled' or 'active'"},
    {"http_switch_without_value", "HTTP: {enabled: ~}\n",
     "Config error at HTTP: missing required key 'enabled'"},
    // Two entries on one port would hand clients of one type to the other type's handler.
    {"same_port_twice_across_types",
     "Servers:\n  NameServer:\n    - port: 5055\n  GameServer:\n    - port: 5055\n",
     "Config error at Servers.NameServer[0]: port 5055 is already used by Servers.GameServer[0]"},
    {"same_port_twice_in_one_type", "Servers:\n  GameServer:\n    - port: 1\n    - port: 2\n    - port: 1\n",
     "Config error at Servers.GameServer[2]: port 1 is already used by Servers.GameServer[0]"},
    // The reader accepts a repeated key; the port check must span both blocks.
    {"same_port_in_repeated_servers_block",
     "Servers:\n  NameServer:\n    - port: 5\nServers:\n  GameServer:\n    - port: 5\n",
     "Config error at Servers.GameServer[0]: port 5 is already used by Servers.NameServer[0]"},
    // Keys are handled in byte order, so the earlier-sorting error wins.
    {"first_error_in_key_order_wins", "Servers: 1\nRegions: 1\n",
     "Config error at Regions: expected a sequence"},
};

class ConfigError : public ::testing::TestWithParam<ErrorCase> {};

// Guards the exact error texts and paths operators see, and that loading stops at the first one.
TEST_P(ConfigError, FailsWithText) {
    const ErrorCase& c = GetParam();
    support::LogCapture logs;
    try {
        parse_config(c.yaml);
        // Reached only when nothing was thrown; FAIL records the failure and leaves the test.
        FAIL() << "loaded without error";
    } catch (const std::runtime_error& e) {
        // Wrapping what() in a string makes this a comparison of contents; two char pointers would
        // be compared by address.
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigError, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards that YAML syntax errors are wrapped, not passed through with the reader's own type only.
TEST(ConfigParse, YamlSyntaxErrorIsPrefixed) {
    // The texts break the syntax in different ways: an unclosed list, a second mapping value on
    // one line, an unclosed map, and an alias *y for which no anchor was defined.
    for (const char* text : {"Servers: [unclosed\n", "a: b: c\n", "{a: 1\n", "a: &x 1\nb: *y\n"}) {
        try {
            parse_config(text);
            // ADD_FAILURE does not return, so the remaining texts are still tried after one of
            // them loads without error.
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            // Only the prefix is fixed, because the rest of the message is worded by the YAML
            // reader.
            EXPECT_THAT(e.what(), ::testing::StartsWith("YAML Parsing failed: ")) << text;
        }
    }
}

// Guards against a deep document exhausting the stack instead of failing cleanly.
TEST(ConfigParse, DeepNestingFailsCleanly) {
    // The brackets are balanced, so the text is well-formed YAML and depth alone has to cause the
    // failure. With a missing bracket the test could pass on an ordinary syntax error.
    const std::string text = "Regions: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    EXPECT_THROW(parse_config(text), std::runtime_error);
}

TEST(ConfigParse, MissingFileIsReported) {
    try {
        read_config_file("/nonexistent/dir/config.yml");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The path must be repeated in the message exactly as it was passed in.
        EXPECT_STREQ(e.what(), "Failed to open config file: /nonexistent/dir/config.yml");
    }
}

// Guards the shipped configuration used by `make run`: it must load and serve all three types on
// loopback, with the admin API enabled and not exposed beyond this machine.
TEST(ConfigParse, RepositoryDefaultConfigValidates) {
    support::LogCapture logs;
    // The macro is joined to the path by literal concatenation, so the build has to define
    // TAVIX_SOURCE_DIR as a quoted string.
    const ServerManagerConfig config = read_config_file(TAVIX_SOURCE_DIR "/config.yml");
    // A deprecated key in the shipped file, such as 'address' or 'External', would still load but
    // log a warning, and so fails here.
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
    std::vector<ServerType> types;
    for (const ServerConfig& s : config.servers) {
        types.push_back(s.type);
        // The loader accepts port 0, so this has to be checked separately.
        EXPECT_NE(s.port, 0);
        EXPECT_THAT(s.external_address, ::testing::StartsWith("127.0.0.1:"));
        EXPECT_EQ(s.external_address, fmt::format("127.0.0.1:{}", s.port));
    }
    // Checks the count as well as the members, so a second entry of one type fails just as a
    // missing type does. The order does not matter.
    EXPECT_THAT(types, ::testing::UnorderedElementsAre(ServerType::NameServer, ServerType::MasterServer,
                                                       ServerType::GameServer));
    // ASSERT rather than EXPECT, since the following lines dereference the optional.
    ASSERT_TRUE(config.HTTP.has_value());
    EXPECT_TRUE(config.HTTP->enabled);
    EXPECT_EQ(config.HTTP->address, "127.0.0.1");
    // Loading keeps region names unchecked, so a misspelled one in the shipped file would pass
    // unnoticed without this call.
    EXPECT_NO_THROW(resolve_regions(config.regions));
}

// One text with its expected reading at both widths, since the limits differ: 70000 fits 32 bits
// but saturates at 16.
struct NumberCase {
    const char* text;
    std::uint32_t u32;
    std::uint16_t u16;
};

// Guards the stream-extraction rule: never fails, saturates, wraps on minus.
TEST(ConfigValues, NumbersFollowStreamExtraction) {
    // A minus sign negates within the width of the target, so "-2" gives 4294967294 and 65534. A
    // magnitude that does not fit saturates instead, with or without a sign, so "-4294967296"
    // gives the maximum and not 0. The sign must touch the digits, which makes "- 5" read as 0.
    // Reading is in base ten: "0x10" stops at the x with 0, and "007" is 7.
    const NumberCase cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"12abc", 12, 12},
        {"  \t42", 42, 42},
        {"+7", 7, 7},
        {"-1", 4294967295u, 65535},
        {"-0", 0, 0},
        {"-2", 4294967294u, 65534},
        {"70000", 70000, 65535},
        {"65535", 65535, 65535},
        {"65536", 65536, 65535},
        {"4294967295", 4294967295u, 65535},
        {"4294967296", 4294967295u, 65535},
        {"-4294967296", 4294967295u, 65535},
        {"99999999999999999999999", 4294967295u, 65535},
        {"- 5", 0, 0},
        {"0x10", 0, 0},
        {"007", 7, 7},
    };
    for (const NumberCase& c : cases) {
        // The quotes in the failure text keep empty strings and leading blanks visible.
        EXPECT_EQ(parse_config_u32(c.text), c.u32) << "'" << c.text << "'";
        EXPECT_EQ(parse_config_u16(c.text), c.u16) << "'" << c.text << "'";
    }
}

TEST(ConfigValues, SwitchWords) {
    // Three words count as true, in any mix of upper and lower case.
    for (const char* text : {"1", "yes", "YES", "Yes", "true", "TRUE", "tRuE"}) {
        EXPECT_TRUE(parse_config_bool(text)) << text;
    }
    // Everything else is false without an error, including "on" and "y", which YAML 1.1 treats as
    // true. Blanks are not trimmed, so " true" is false as well.
    for (const char* text : {"", "0", "no", "false", "on", "y", "maybe", " true", "true ", "2"}) {
        EXPECT_FALSE(parse_config_bool(text)) << text;
    }
}

TEST(ConfigValues, ServerTypeNames) {
    EXPECT_EQ(server_type_name(ServerType::NameServer), "NameServer");
    EXPECT_EQ(server_type_name(ServerType::MasterServer), "MasterServer");
    EXPECT_EQ(server_type_name(ServerType::GameServer), "GameServer");
    // The casts make values outside the three named types, which must give a fallback text instead
    // of failing.
    EXPECT_EQ(server_type_name(static_cast<ServerType>(0)), "Unknown???");
    EXPECT_EQ(server_type_name(static_cast<ServerType>(4)), "Unknown???");
}

// The list as it must appear in the unknown-region error, in this order. The codes asia, uae and
// us are accepted too but are left out, as they have no longer name.
constexpr const char* friendly_names =
    "australia, canada-east, china, europe, hong-kong, india, japan, south-africa, south-america, "
    "south-korea, turkey, us-west, us-southcentral";

TEST(Regions, LookupMapsCodesAndFriendlyNames) {
    // Codes map to themselves, so resolving a list that was already resolved leaves it unchanged.
    const std::pair<const char*, const char*> known[] = {
        {"asia", "asia"},       {"au", "au"},           {"australia", "au"},
        {"canada-east", "cae"}, {"china", "cn"},        {"europe", "eu"},
        {"eu", "eu"},           {"hong-kong", "hk"},    {"india", "in"},
        {"japan", "jp"},        {"south-africa", "za"}, {"south-america", "sa"},
        {"south-korea", "kr"},  {"turkey", "tr"},       {"uae", "uae"},
        {"us", "us"},           {"us-west", "usw"},     {"us-southcentral", "ussc"},
        {"ussc", "ussc"},
    };
    for (const auto& [text, code] : known) {
        EXPECT_EQ(lookup_region(text), std::optional<std::string_view>(code)) << text;
    }
    // Matching is exact: no case folding and no trimming, so "EU" and " eu" are both unknown.
    for (const char* text : {"Europe", "EU", "", "us-east", " eu", "eu "}) {
        EXPECT_EQ(lookup_region(text), std::nullopt) << text;
    }
}

TEST(Regions, ResolveKeepsOrderAndDuplicates) {
    // "europe" and "eu" both become "eu" and both stay, so the result has as many items as the
    // input.
    EXPECT_EQ(resolve_regions({"europe", "eu", "ussc"}), (std::vector<std::string>{"eu", "eu", "ussc"}));
    const std::vector<std::string> all = {"asia", "au", "cae", "cn", "eu",  "hk", "in",  "jp",
                                          "za",   "sa", "kr",  "tr", "uae", "us", "usw", "ussc"};
    EXPECT_EQ(default_regions(), all);
    // An empty list stands for all regions, not for none. A document without Regions and one with
    // an empty list therefore end up with the same result.
    EXPECT_EQ(resolve_regions({}), all);
    EXPECT_EQ(resolve_regions(parse_config("Servers: {}\n").regions), all);
    EXPECT_EQ(resolve_regions(parse_config("Regions: []\n").regions), all);
}

TEST(Regions, UnknownRegionNamesTheFriendlyNames) {
    try {
        // Parsing accepts "Europe" and the error comes from resolve_regions, where the capital
        // letter makes it unknown.
        resolve_regions(parse_config("Regions: [eu, Europe]\n").regions);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("Unknown region: 'Europe'. Valid friendly names: {}", friendly_names));
    }
}

}  // namespace
}  // namespace server
