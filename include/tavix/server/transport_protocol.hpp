#pragma once

#include <cstdint>

namespace tavix {

// The transport a client reaches a server through; proxies in the configuration name one of these
// and the byte travels as is in the child's configuration.
struct ITransportProtocol {
    enum Enum : std::uint8_t {
        UDP = 0,
        TCP = 1,
        WebSocket = 2,
    };
};

}  // namespace tavix
