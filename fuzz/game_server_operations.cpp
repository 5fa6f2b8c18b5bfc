// Operation requests of an authenticated game-server connection, bound to a room (or waiting for
// an unsolicited join), with parameter tables of any keys and types: joins, leaves, raised events
// with every cache operation, property changes and interest groups must neither crash nor throw
// out of the command edge, and every answer and event must decode with the connection's codec.
//
// Input: [setup][limits] then repeated [operation][channel][parameter count][parameters], each
// parameter [key][type][value bytes] (see read_value). setup bit 0: join first; bit 1: an
// unsolicited port with no room bound; bits 2-7: the room flags of that join. limits bit 0:
// kick on an exceeded footprint instead of closing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "support/handler_connection.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using tavix::ser::Value;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    std::optional<uint8_t> byte() {
        if (pos >= size) {
            return std::nullopt;
        }
        return data[pos++];
    }
    std::optional<int32_t> int32() {
        if (size - pos < 4) {
            return std::nullopt;
        }
        const uint32_t v = (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
                           (uint32_t{data[pos + 2]} << 8) | uint32_t{data[pos + 3]};
        pos += 4;
        return static_cast<int32_t>(v);
    }
    std::optional<std::string> text() {
        const auto length = byte();
        if (!length) {
            return std::nullopt;
        }
        const size_t n = *length % 17;
        if (size - pos < n) {
            return std::nullopt;
        }
        std::string out(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return out;
    }
};

// One Value by its type byte: 0 null, 1 bool, 2 byte, 3 int32, 4 string, 5 byte[], 6 int32[],
// 7 table of up to three byte or string keys, 8 string[], 9 int16.
std::optional<Value> read_value(Reader& in, int depth = 0) {
    const auto type = in.byte();
    if (!type) {
        return std::nullopt;
    }
    switch (*type % 10) {
        case 0:
            return Value();
        case 1: {
            const auto b = in.byte();
            return b ? std::optional<Value>(Value((*b & 1) != 0)) : std::nullopt;
        }
        case 2: {
            const auto b = in.byte();
            return b ? std::optional<Value>(Value(static_cast<unsigned char>(*b))) : std::nullopt;
        }
        case 3: {
            const auto v = in.int32();
            return v ? std::optional<Value>(Value(static_cast<int>(*v))) : std::nullopt;
        }
        case 4: {
            auto t = in.text();
            return t ? std::optional<Value>(Value(std::move(*t))) : std::nullopt;
        }
        case 5: {
            auto t = in.text();
            return t ? std::optional<Value>(Value(std::vector<unsigned char>(t->begin(), t->end())))
                     : std::nullopt;
        }
        case 6: {
            const auto n = in.byte();
            if (!n) {
                return std::nullopt;
            }
            std::vector<int> numbers;
            for (int i = 0; i < *n % 5; ++i) {
                const auto b = in.byte();
                if (!b) {
                    return std::nullopt;
                }
                numbers.push_back(static_cast<int8_t>(*b));
            }
            return Value(std::move(numbers));
        }
        case 7: {
            const auto n = in.byte();
            if (!n || depth > 1) {
                return std::nullopt;
            }
            auto table = std::make_shared<tavix::ser::Hashtable>();
            for (int i = 0; i < *n % 4; ++i) {
                const auto k = in.byte();
                auto v = read_value(in, depth + 1);
                if (!k || !v) {
                    return std::nullopt;
                }
                Value key = (*k & 0x80) != 0 ? Value(std::string(1, static_cast<char>('a' + *k % 4)))
                                             : Value(static_cast<unsigned char>(245 + *k % 11));
                table->insert_or_assign(std::move(key), std::move(*v));
            }
            return Value(std::move(table));
        }
        case 8: {
            auto t = in.text();
            return t ? std::optional<Value>(Value(std::vector<std::string>{*t})) : std::nullopt;
        }
        default: {
            const auto b = in.byte();
            return b ? std::optional<Value>(Value(static_cast<short>(*b))) : std::nullopt;
        }
    }
}

constexpr uint8_t operations[] = {226, 227, 248, 252, 253, 254, 230, 7};

void check_replies(fuzz_support::HandlerConnection& client) {
    for (const auto& reply : client.replies()) {
        if (!client.connection->protocol->deserialize_message(reply)) {
            std::abort();
        }
    }
}

void deliver(fuzz_support::HandlerConnection& client, uint8_t opcode, tavix::ser::Dictionary parameters,
             uint8_t channel) {
    tavix::ser::Message message;
    auto& request = message.emplace<tavix::ser::message_kind::operation_request>();
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    const auto bytes = client.connection->protocol->serialize_message(message);
    if (!bytes) {
        return;  // a table the codec refuses is not a request a client can send
    }
    client.deliver(channel, std::span<const uint8_t>(bytes->data(), bytes->size()));
    check_replies(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    fuzz_support::HandlerConnection client(server::ServerType::GameServer);
    auto app = server::App::get(client.manager(), "app", "1.0");
    if (!app) {
        std::abort();
    }
    // Small limits, so that the footprint check fires within a short input.
    app->settings.max_room_footprint_bytes = 4000;
    app->settings.max_room_footprint_complexity = 400;
    app->settings.max_room_footprint_exceed_action = (data[1] & 1) != 0 ? 2 : 1;

    auto* handler = &client.handler<server::GameServerHandler>();
    auto* record = &client.attach_record("fuzz", app);
    const bool unsolicited = (data[0] & 2) != 0;
    if (unsolicited) {
        handler->allow_unsolicited = true;
    } else {
        record->game_key = server::GameKey{app->id, app->version, "", 0, "room", ""};
        record->keep_key();
    }
    tavix::ser::OperationResponseMessage ok;
    ok.opcode = 230;
    handler->complete_authentication(ok, false);
    check_replies(client);
    if ((data[0] & 1) != 0 && client.connected()) {
        tavix::ser::Dictionary join;
        join[255] = Value("room");
        join[191] = Value(static_cast<int>(data[0] >> 2));
        join[215] = Value(static_cast<unsigned char>(1));
        deliver(client, 226, std::move(join), 0);
    }

    Reader in{data, size, 2};
    while (client.connected()) {
        const auto op = in.byte();
        const auto channel = in.byte();
        const auto count = in.byte();
        if (!op || !channel || !count) {
            break;
        }
        tavix::ser::Dictionary parameters;
        bool whole = true;
        for (int i = 0; i < *count % 8; ++i) {
            const auto key = in.byte();
            auto value = key ? read_value(in) : std::nullopt;
            if (!value) {
                whole = false;
                break;
            }
            parameters[*key] = std::move(*value);
        }
        if (!whole) {
            break;
        }
        deliver(client, operations[*op % 8], std::move(parameters), *channel & 1);
    }
    return 0;
}
