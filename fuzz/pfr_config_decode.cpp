// Feeds arbitrary IPCBinary Values to the configuration decoder, as a child receives them from its
// parent. A failure names a path inside the tree and a message; whatever decodes must encode again
// (with borrowed and with copied strings alike) to a tree that decodes to records equal in every
// field, and encoding those gives the same tree.
#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "serialization/byte_reader.hpp"
#include "serialization/ipc_binary.hpp"
#include "support/canonical.hpp"
#include "tavix/server/pfr_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_support::CanonicalForm canonical;
    using fuzz_support::require;
    static const tavix::ser::IPCBinaryProtocol codec;
    tavix::ser::ByteReader reader(data, size);
    auto tree = codec.deserialize_value(reader, 0);
    if (!tree) {
        return 0;
    }
    const server::pfr_codec::options opts{64, false};
    auto config = server::pfr_codec::decode<server::ServerManagerConfig>(*tree, opts);
    if (!config) {
        const auto& path = config.error().path;
        require(!path.empty() && path[0] == '$' && !config.error().message.empty(), "error form");
        return 0;
    }
    auto borrowed = server::pfr_codec::encode(*config, server::pfr_codec::options{64, true});
    auto copied = server::pfr_codec::encode(*config, opts);
    require(borrowed && copied, "decoded records not encodable");
    require(canonical(*borrowed) == canonical(*copied), "borrowed and copied trees differ");
    auto back = server::pfr_codec::decode<server::ServerManagerConfig>(*borrowed, opts);
    require(back && *back == *config, "records changed through a round trip");
    // What travels over the link is the tree in IPCBinary form: it must read back the same.
    std::vector<unsigned char> bytes;
    require(codec.serialize_value(bytes, *borrowed, 0).has_value(), "tree not writable");
    tavix::ser::ByteReader again(bytes.data(), bytes.size());
    auto read_back = codec.deserialize_value(again, 0);
    require(read_back && canonical(*read_back) == canonical(*copied), "tree changed over the link");
    return 0;
}
