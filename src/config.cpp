/*
 * Turns YAML text into a validated ServerManagerConfig and maps region names to codes. Control
 * runs from read_config_file through parse_config, which loads the tree, into a one-use
 * ConfigParser that walks root keys, server lists, entries, STUN blocks and proxies. Helpers
 * beneath it sort keys, treat null as missing and attach the path of a value to its errors.
 * Numbers and booleans pass through tolerant text readers, so malformed ones become 0 or false,
 * whereas unknown keys, wrong node shapes and port clashes throw. Region entries are stored as
 * written while parsing; resolve_regions checks them in a separate call.
 */
#include "config.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "logger.hpp"

namespace server {

// The switch has no default, which lets a compiler warn about an enumerator without a name.
// server_type_from_name searches these same texts, so changing one also changes the key accepted
// under `Servers`.
std::string_view server_type_name(ServerType type) {
    switch (type) {
        case ServerType::NameServer:
            return "NameServer";
        case ServerType::MasterServer:
            return "MasterServer";
        case ServerType::GameServer:
            return "GameServer";
    }
    return "Unknown???";
}

namespace {

// Keys and values of the file appear in error texts: control bytes are written as \xNN, so that a
// NUL cannot cut the text short where it is read as a C string and a line break cannot forge a
// second log line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below
        // 0x20 and be escaped. The cast keeps bytes from 0x80 upwards as they are.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // A line feed, 0x0A, leaves as the four characters \x0a.
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Escapes the finished text, because the path is built from keys of the file just as the message
// may be. The thrown type is a plain std::runtime_error, so the YAML::Exception handlers further
// up let it pass and the innermost path is the one reported.
void config_error(std::string_view path, std::string_view message) {
    throw std::runtime_error(printable(fmt::format("Config error at {}: {}", path, message)));
}

// Folds A to Z by hand, independent of the C locale, and then compares the whole text. Nothing is
// trimmed and there are no further synonyms: `YES` is true, while `on` or ` true` with a leading
// space is false.
bool parse_config_bool(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower == "1" || lower == "yes" || lower == "true";
}

namespace {

// Scans by hand in the order white space, sign, digits, and stops at the first other character. As
// uint16_t, "12ab" gives 12, "70000" gives 65535, "-1" gives 65535 and "abc" gives 0.
template <class T>
T parse_unsigned(std::string_view text) {
    constexpr std::uint64_t max_value = std::numeric_limits<T>::max();
    std::size_t i = 0;
    // The range from tab to carriage return is 0x09 to 0x0D, which with the space makes up the
    // white space of the C locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any_digit = true;
        // Digits after an overflow are still consumed but no longer added. Before a step the
        // magnitude is at most 4294967295, so ten times that plus 9 fits in 64 bits and cannot
        // wrap unnoticed.
        if (!overflow) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
            overflow = magnitude > max_value;
        }
    }
    if (!any_digit) {
        return 0;
    }
    // Tested before the sign is applied: "-70000" read as uint16_t gives the maximum 65535, not a
    // wrapped value.
    if (overflow) {
        return static_cast<T>(max_value);
    }
    // The subtraction wraps in 64 bits and the cast keeps the low bits: "-65535" as uint16_t
    // becomes 1.
    return static_cast<T>(negative ? std::uint64_t{0} - magnitude : magnitude);
}

}  // namespace

std::uint32_t parse_config_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}

std::uint16_t parse_config_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

// ---- region table -------------------------------------------------------------------------------

namespace {

// Both views refer to string literals, so a code handed out from the table stays valid for the
// life of the process.
struct Region {
    std::string_view code;
    std::string_view friendly_name;  // empty when the code has none
};

// Row order is visible outside: default_regions and the error text of resolve_regions follow it.
// Keep the array size equal to the number of rows, since missing rows would be filled with empty
// codes.
constexpr std::array<Region, 16> region_table{{
    {"asia", ""},
    {"au", "australia"},
    {"cae", "canada-east"},
    {"cn", "china"},
    {"eu", "europe"},
    {"hk", "hong-kong"},
    {"in", "india"},
    {"jp", "japan"},
    {"za", "south-africa"},
    {"sa", "south-america"},
    {"kr", "south-korea"},
    {"tr", "turkey"},
    {"uae", ""},
    {"us", ""},
    {"usw", "us-west"},
    {"ussc", "us-southcentral"},
}};

// Built once, at first use: every code maps to itself, every friendly name to its code.
const std::map<std::string, std::string_view, std::less<>>& region_lookup() {
    // The mapped views point at literals, not at the map's own keys. std::less<> lets find take a
    // string_view without building a std::string first.
    static const auto table = [] {
        std::map<std::string, std::string_view, std::less<>> map;
        for (const Region& region : region_table) {
            // emplace keeps the first entry under a key, so a friendly name equal to a code
            // already inserted would be dropped without notice.
            map.emplace(region.code, region.code);
            if (!region.friendly_name.empty()) {
                map.emplace(region.friendly_name, region.code);
            }
        }
        return map;
    }();
    return table;
}

// Lists names for the error text of resolve_regions. Rows without a friendly name are skipped, so
// `asia`, `uae` and `us` are absent although lookup_region accepts them.
std::string friendly_region_names() {
    std::string names;
    for (const Region& region : region_table) {
        if (region.friendly_name.empty()) {
            continue;
        }
        // Tests the text built so far instead of the row index, because the first row has no
        // friendly name; the result starts "australia, canada-east".
        if (!names.empty()) {
            names += ", ";
        }
        names += region.friendly_name;
    }
    return names;
}

}  // namespace

// The match is exact and case-sensitive: "europe" and "eu" both give "eu", while "EU" gives
// nothing.
std::optional<std::string_view> lookup_region(std::string_view text) {
    const auto& table = region_lookup();
    const auto it = table.find(text);
    if (it == table.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The reference is to one list built at the first call, which stays valid until the process ends;
// resolve_regions hands out a copy of it.
const std::vector<std::string>& default_regions() {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> list;
        for (const Region& region : region_table) {
            list.emplace_back(region.code);
        }
        return list;
    }();
    return codes;
}

// All or nothing: the first unknown entry throws and no partial list gets out. {"europe", "eu"}
// resolves to {"eu", "eu"}.
std::vector<std::string> resolve_regions(const std::vector<std::string>& configured) {
    if (configured.empty()) {
        return default_regions();
    }
    std::vector<std::string> codes;
    codes.reserve(configured.size());
    for (const std::string& entry : configured) {
        const auto code = lookup_region(entry);
        if (!code) {
            throw std::runtime_error(printable(fmt::format("Unknown region: '{}'. Valid friendly names: {}",
                                                           entry, friendly_region_names())));
        }
        codes.emplace_back(*code);
    }
    return codes;
}

// ---- loader -------------------------------------------------------------------------------------

namespace {

using Entries = std::vector<std::pair<std::string, YAML::Node>>;

// A map or a sequence where a text is expected reads as the empty text; so does null.
std::string text_of(const YAML::Node& node) {
    return node.IsScalar() ? node.Scalar() : std::string();
}

// The entries of a map in ascending byte order of their keys; equal keys keep document order.
// Only the keys are sorted: assigning a YAML::Node rebinds the node it refers to, so nodes are
// only ever copy-constructed here.
Entries sorted_entries(const YAML::Node& map) {
    std::vector<YAML::Node> values;
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The index is the size before the value is appended, hence its position. For keys b, a
        // the pairs are (b,0), (a,1); sorted they pick values[1], then values[0].
        keys.emplace_back(text_of(it->first), values.size());
        values.emplace_back(it->second);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Entries entries;
    entries.reserve(keys.size());
    for (auto& [key, index] : keys) {
        entries.emplace_back(std::move(key), values[index]);
    }
    return entries;
}

// Looks a key up without the inserting subscript: the document is never changed by a lookup.
std::optional<YAML::Node> find_key(const YAML::Node& map, std::string_view key) {
    // Keys that are not scalars are passed over, and of two equal keys the first in the document
    // wins.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first.IsScalar() && it->first.Scalar() == key) {
            return YAML::Node(it->second);
        }
    }
    return std::nullopt;
}

// The value of a key when it is present and not null.
std::optional<YAML::Node> present_value(const YAML::Node& map, std::string_view key) {
    // Use find_key instead where a key written without a value must be told apart from one that is
    // absent, as parse_http_config does.
    auto value = find_key(map, key);
    if (!value || value->IsNull()) {
        return std::nullopt;
    }
    return value;
}

// Run this before reading any key of a map. The readers look keys up by name, so a misspelt one
// would otherwise be ignored silently. It also establishes that the node is a map. With several
// unknown keys, the lowest in byte order is reported, wherever it stands in the document.
void check_config_keys(const YAML::Node& node, std::string_view path,
                       std::initializer_list<std::string_view> allowed) {
    if (!node.IsMap()) {
        config_error(path, "expected a map");
    }
    for (const auto& [key, value] : sorted_entries(node)) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            config_error(path, fmt::format("unknown key '{}'", key));
        }
    }
}

// Reads one key of a map: no value when it is missing or null. Errors of the YAML reader while the
// value is read are reported at the value's own path.
template <class Read>
auto read_config_value(const YAML::Node& map, std::string_view key, std::string_view path, Read read)
    -> std::optional<decltype(read(std::declval<const YAML::Node&>()))> {
    // Null ends here and does not reach `read`, so a caller's value_or default covers both a
    // missing key and one left empty.
    const auto value = present_value(map, key);
    if (!value) {
        return std::nullopt;
    }
    try {
        return read(*value);
    } catch (const YAML::Exception& e) {
        config_error(fmt::format("{}.{}", path, key), e.what());
    }
}

// A key written without a value counts as missing: `port:` alone throws. The error names the path
// of the enclosing map, as there is no value to point at.
template <class Read>
auto read_required_value(const YAML::Node& map, std::string_view key, std::string_view path, Read read) {
    auto value = read_config_value(map, key, path, read);
    if (!value) {
        config_error(path, fmt::format("missing required key '{}'", key));
    }
    return std::move(*value);
}

// Through read_config_value these see no null, but parse_top_level calls read_bool directly, so
// `NoBanner:` left empty reads as false.
const auto read_bool = [](const YAML::Node& node) { return parse_config_bool(text_of(node)); };
const auto read_u16 = [](const YAML::Node& node) { return parse_config_u16(text_of(node)); };
const auto read_text = [](const YAML::Node& node) { return text_of(node); };

// Inverts server_type_name by trying the listed types. A new type must be added to this list as
// well, or the file cannot name it.
std::optional<ServerType> server_type_from_name(std::string_view name) {
    for (ServerType type : {ServerType::NameServer, ServerType::MasterServer, ServerType::GameServer}) {
        if (server_type_name(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

// Names are case-sensitive; the empty result lets parse_proxy report the bad name together with
// its path.
std::optional<tavix::ITransportProtocol::Enum> protocol_from_name(std::string_view name) {
    if (name == "UDP") {
        return tavix::ITransportProtocol::UDP;
    }
    if (name == "TCP") {
        return tavix::ITransportProtocol::TCP;
    }
    if (name == "WebSocket") {
        return tavix::ITransportProtocol::WebSocket;
    }
    return std::nullopt;
}

// Holds the state of a single parse. Its port table keeps growing, so a second document read
// through the same object would find the ports of the first one taken; parse_config therefore
// makes a new parser per text.
class ConfigParser {
  public:
    ServerManagerConfig parse(const YAML::Node& root);

  private:
    void warn(const std::string& text) {
        // The logger is made at the first warning; a file without deprecated keys creates none.
        if (!logger_) {
            logger_ = make_logger("ConfigParser");
        }
        logger_->warn(text);
    }

    void parse_top_level(const std::string& key, const YAML::Node& value, ServerManagerConfig& config);
    void parse_servers(const YAML::Node& node, ServerManagerConfig& config);
    ServerConfig parse_server_entry(const YAML::Node& node, const std::string& path, ServerType type);
    void parse_stun(const YAML::Node& node, const std::string& path, ServerConfig& entry);
    ProxyConfig parse_proxy(const YAML::Node& node, const std::string& path);
    HttpServerConfig parse_http_config(const YAML::Node& node);

    std::shared_ptr<spdlog::logger> logger_;
    // Two entries on one port would silently share one handler: the second is refused. Kept for
    // the whole file, since the reader lets a `Servers` key appear twice.
    std::map<std::uint16_t, std::string> port_owners_;
};

// A null top-level number leaves the field as it is (the reading rule gives it no value), so that
// `MaxConnections:` written empty next to `CCU` does not undo the alias.
void read_top_u32(const YAML::Node& value, std::uint32_t& field) {
    // With `CCU: 100` and an empty `MaxConnections:`, CCU sorts first and stores 100, then the
    // null leaves that in place.
    if (!value.IsNull()) {
        field = parse_config_u32(text_of(value));
    }
}

ServerManagerConfig ConfigParser::parse(const YAML::Node& root) {
    // An empty document loads as null and is refused here too.
    if (!root.IsMap()) {
        throw std::runtime_error("Root of config must be a map");
    }
    // Checked before any key is applied, since both aliases write the same field and the later one
    // would win unnoticed. A null alias does not count as a second use.
    if (present_value(root, "MaxConnections") && present_value(root, "CCU")) {
        config_error("root", "use only one of 'MaxConnections' or 'CCU'");
    }
    ServerManagerConfig config;
    for (const auto& [key, value] : sorted_entries(root)) {
        try {
            parse_top_level(key, value, config);
        } catch (const YAML::Exception& e) {
            // Catches YAML errors raised outside read_config_value, for instance while a sequence
            // is walked, and reports them under the root key.
            config_error(key, e.what());
        }
    }
    return config;
}

// Dispatches one root key. Null is handled by kind: numbers keep their value, switches become
// false, texts become empty, and `Regions`, `Servers` and `HTTP` reject it because they need a
// sequence or a map.
void ConfigParser::parse_top_level(const std::string& key, const YAML::Node& value,
                                   ServerManagerConfig& config) {
    if (key == "MaxConnections" || key == "CCU") {
        read_top_u32(value, config.MaxConnections);
    } else if (key == "MaxGamePeers") {
        read_top_u32(value, config.MaxGamePeers);
    } else if (key == "TickTimeBudget") {
        read_top_u32(value, config.TickTimeBudget);
    } else if (key == "MaxRoomFootprintBytes") {
        read_top_u32(value, config.MaxRoomFootprintBytes);
    } else if (key == "MaxRoomFootprintComplexity") {
        read_top_u32(value, config.MaxRoomFootprintComplexity);
    } else if (key == "MaxRoomFootprintExceedKill") {
        config.MaxRoomFootprintExceedKill = read_bool(value);
    } else if (key == "NoBanner") {
        config.NoBanner = read_bool(value);
    } else if (key == "EnableIPv6") {
        config.EnableIPv6 = read_bool(value);
    } else if (key == "SettingsDatabase") {
        config.SettingsDatabase = text_of(value);
    } else if (key == "Regions") {
        if (!value.IsSequence()) {
            config_error("Regions", "expected a sequence");
        }
        for (const auto& element : value) {
            // Entries are appended unchecked and unresolved, so a repeated `Regions` key extends
            // the list instead of replacing it.
            config.regions.push_back(text_of(element));
        }
    } else if (key == "Servers") {
        parse_servers(value, config);
    } else if (key == "HTTP") {
        // The optional is filled whenever the block is present, even with its switch left out;
        // enabled is then false.
        config.HTTP = parse_http_config(value);
    } else if (key == "External") {
        // The contents of the block are not examined, so nothing inside it can raise an error.
        warn(
            "The 'External' configuration block is deprecated and will be ignored. Please migrate to using "
            "'proxies' within the 'Servers' block.");
    } else {
        config_error(key, "unknown top-level key: " + key);
    }
}

void ConfigParser::parse_servers(const YAML::Node& node, ServerManagerConfig& config) {
    if (!node.IsMap()) {
        config_error("Servers", "expected a map");
    }
    // Sorting puts GameServer entries first, then MasterServer, then NameServer, whatever their
    // order in the file. Within one type the sequence order is kept.
    for (const auto& [name, list] : sorted_entries(node)) {
        const std::string type_path = "Servers." + name;
        const auto type = server_type_from_name(name);
        if (!type) {
            config_error(type_path, "Unknown ServerType: " + name);
        }
        if (!list.IsSequence()) {
            config_error(type_path, "expected a sequence");
        }
        std::size_t index = 0;
        for (const auto& element : list) {
            const std::string entry_path = fmt::format("{}[{}]", type_path, index++);
            ServerConfig entry = parse_server_entry(element, entry_path, *type);
            // emplace leaves an existing owner untouched, so both places can be named. If
            // Servers.GameServer[0] and Servers.MasterServer[1] both use 5055, the error is raised
            // at the second and mentions the first.
            const auto [owner, inserted] = port_owners_.emplace(entry.port, entry_path);
            if (!inserted) {
                config_error(entry_path,
                             fmt::format("port {} is already used by {}", entry.port, owner->second));
            }
            config.servers.push_back(std::move(entry));
        }
    }
}

// The list of allowed keys leaves out `skip` and `reserved_strings`, so a file that sets either of
// those ServerConfig fields is refused.
ServerConfig ConfigParser::parse_server_entry(const YAML::Node& node, const std::string& path,
                                              ServerType type) {
    check_config_keys(
        node, path,
        {"port", "external_address", "address", "allow_unsolicited", "subprocess", "stun_server", "proxies"});
    ServerConfig entry;
    entry.type = type;
    entry.port = read_required_value(node, "port", path, read_u16);
    entry.allow_unsolicited = read_config_value(node, "allow_unsolicited", path, read_bool).value_or(false);
    entry.subprocess = read_config_value(node, "subprocess", path, read_bool).value_or(false);

    if (const auto stun = present_value(node, "stun_server")) {
        parse_stun(*stun, path + ".stun_server", entry);
    }

    auto external_address = read_config_value(node, "external_address", path, read_text);
    auto address = read_config_value(node, "address", path, read_text);
    // The clash is tested before the old key is moved into the new one; afterwards the two could
    // not be told apart.
    if (external_address && address) {
        config_error(path, "use only one of 'external_address' or 'address'");
    }
    if (address) {
        warn(fmt::format("The 'address' key at {} is deprecated. Please migrate to using 'external_address'.",
                         path));
        external_address = std::move(address);
    }
    entry.external_address = std::move(external_address).value_or(std::string());

    if (const auto proxies = present_value(node, "proxies")) {
        if (!proxies->IsSequence()) {
            config_error(path + ".proxies", "expected a sequence");
        }
        std::size_t index = 0;
        for (const auto& element : *proxies) {
            entry.proxies.push_back(parse_proxy(element, fmt::format("{}.proxies[{}]", path, index++)));
        }
    }
    return entry;
}

// Accepts two forms. A scalar is taken whole as the host, with no port split off, and leaves the
// port at 19302. A map needs `host` and may give `port`.
void ConfigParser::parse_stun(const YAML::Node& node, const std::string& path, ServerConfig& entry) {
    if (node.IsScalar()) {
        entry.stun_host = node.Scalar();
    } else if (node.IsMap()) {
        check_config_keys(node, path, {"host", "port"});
        entry.stun_host = read_required_value(node, "host", path, read_text);
        entry.stun_port = read_config_value(node, "port", path, read_u16).value_or(entry.stun_port);
    } else {
        config_error(path, "expected a string or a map");
    }
}

// Without `protocol` the proxy keeps the TCP default of ProxyConfig. The address is required, but
// its format is not examined here.
ProxyConfig ConfigParser::parse_proxy(const YAML::Node& node, const std::string& path) {
    check_config_keys(node, path, {"protocol", "address"});
    ProxyConfig proxy;
    if (const auto name = read_config_value(node, "protocol", path, read_text)) {
        const auto protocol = protocol_from_name(*name);
        if (!protocol) {
            config_error(fmt::format("{}.{}", path, "protocol"), "Unknown protocol: " + *name);
        }
        proxy.protocol = *protocol;
    }
    proxy.address = read_required_value(node, "address", path, read_text);
    return proxy;
}

HttpServerConfig ConfigParser::parse_http_config(const YAML::Node& node) {
    constexpr std::string_view path = "HTTP";
    check_config_keys(node, path, {"enabled", "active", "address", "port"});
    const bool enabled_set = present_value(node, "enabled").has_value();
    const bool active_set = present_value(node, "active").has_value();
    if (enabled_set && active_set) {
        config_error(path, "use only one of 'enabled' or 'active'");
    }
    HttpServerConfig http;
    // Of the two aliases, the one with a value is read; a key written without a value is missing.
    std::string_view switch_key;
    // Example: `enabled:` left empty beside `active: yes` selects active. `enabled:` left empty on
    // its own selects enabled, and the required read below then throws. With neither key written,
    // no switch is selected and HTTP stays off.
    if (enabled_set || (!active_set && find_key(node, "enabled"))) {
        switch_key = "enabled";
    } else if (active_set || find_key(node, "active")) {
        switch_key = "active";
    }
    if (!switch_key.empty()) {
        http.enabled = read_required_value(node, switch_key, path, read_bool);
    }
    // value_or falls back to the defaults already in `http`, so they are defined in
    // HttpServerConfig alone.
    http.address = read_config_value(node, "address", path, read_text).value_or(http.address);
    http.port = read_config_value(node, "port", path, read_u16).value_or(http.port);
    return http;
}

}  // namespace

ServerManagerConfig parse_config(const std::string& text) {
    // The lambda confines the handler to YAML::Load, so errors thrown later by ConfigParser do not
    // get the "YAML Parsing failed" prefix.
    const YAML::Node root = [&] {
        try {
            return YAML::Load(text);
        } catch (const YAML::Exception& e) {
            throw std::runtime_error(std::string("YAML Parsing failed: ") + e.what());
        }
    }();
    return ConfigParser().parse(root);
}

ServerManagerConfig read_config_file(const std::string& path) {
    // Binary mode hands the bytes to the YAML reader without line-end translation.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        throw std::runtime_error("Failed to open config file: " + path);
    }
    // The extra parentheses around the first iterator make this a variable; without them the line
    // would declare a function.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_config(text);
}

}  // namespace server
