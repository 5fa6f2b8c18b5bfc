// Feeds arbitrary IPCBinary Values to the configuration decoder, as a child receives them from its
// parent. Whatever decodes must encode again and decode to a tree of the same shape; nothing may
// crash, however the tree is malformed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config.hpp"
#include "serialization/byte_reader.hpp"
#include "serialization/ipc_binary.hpp"
#include "tavix/server/pfr_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tavix::ser::IPCBinaryProtocol codec;
    tavix::ser::ByteReader reader(data, size);
    auto tree = codec.deserialize_value(reader, 0);
    if (!tree) {
        return 0;
    }
    const server::pfr_codec::options opts{64, false};
    auto config = server::pfr_codec::decode<server::ServerManagerConfig>(*tree, opts);
    if (!config) {
        if (config.error().path.empty() || config.error().path[0] != '$' || config.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    auto again = server::pfr_codec::encode(*config, server::pfr_codec::options{64, true});
    if (!again) {
        std::abort();
    }
    auto back = server::pfr_codec::decode<server::ServerManagerConfig>(*again, opts);
    if (!back || back->servers.size() != config->servers.size() || back->regions != config->regions ||
        back->SettingsDatabase != config->SettingsDatabase ||
        back->HTTP.has_value() != config->HTTP.has_value()) {
        std::abort();
    }
    return 0;
}
