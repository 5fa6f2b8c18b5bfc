#pragma once

// IPCBinary: the codec of the links between a parent process and its children. Both ends are this
// program, so the body is a direct image of the value model:
//
//   body  = F5, kind (0..9), encrypted (0/1), then the kind's fields
//   Value = alternative index (u8), then that alternative's data
//
// All numbers are little-endian; every length and count is a u32. A Hashtable count of FFFFFFFF
// stands for a null table reference. Values nest at most 64 deep (depth 0..64).

#include <cstdint>
#include <span>
#include <vector>

#include "serialization/protocol.hpp"

namespace tavix::ser {

class IPCBinaryProtocol : public IProtocol {
  public:
    static constexpr uint8_t kMagic = 0xF5;
    static constexpr int kMaxDepth = 64;
    static constexpr uint32_t kNullHashtable = 0xFFFFFFFF;

    uint16_t protocol_type() const override { return 2; }
    Result<std::vector<unsigned char>> serialize_message(const Message& message) const override;
    Result<Message> deserialize_message(std::span<const unsigned char> bytes) const override;
    Result<void> serialize_value(std::vector<unsigned char>& out, const Value& value,
                                 int depth) const override;
    Result<Value> deserialize_value(ByteReader& reader, int depth) const override;

    // The links between processes are never encrypted.
    Result<std::vector<unsigned char>> make_key_exchange_request() override;
    Result<void> handle_key_exchange_response(const InternalOperationResponseMessage& response) override;
    Result<InternalOperationResponseMessage> handle_key_exchange_request(
        const InternalOperationRequestMessage& request) override;

  private:
    Result<void> write_dictionary(std::vector<unsigned char>& out, const Dictionary& dict, int depth) const;
    Result<Dictionary> read_dictionary(ByteReader& reader, int depth) const;
    // One code (or opcode) byte and the parameters: events, requests and internal requests.
    template <class Request>
    Result<Request> read_request(ByteReader& reader, int depth) const;
    template <class Response>
    Result<Response> read_response(ByteReader& reader, int depth) const;
    // Operation responses, internal ones and those carried as a Value share one layout.
    template <class Response>
    Result<void> write_response(std::vector<unsigned char>& out, const Response& m, int depth) const;
};

}  // namespace tavix::ser
