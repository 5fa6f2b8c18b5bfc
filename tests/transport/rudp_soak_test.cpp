// A server-role and a client-role peer through the seeded link simulator, both on their real
// receive paths, under loss, duplication and reordering.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "support/link_simulator.hpp"
#include "support/link_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::deliver_datagrams;
using tavix::test::LinkConditions;
using tavix::test::LinkSimulator;
using tavix::test::LinkSink;

constexpr int k_client_node = 1;
constexpr int k_server_node = 2;

// Every payload starts with what it is, so the receiver can check it against what was sent:
// kind, channel, its index among the sent payloads, and for unreliable data the number of
// reliable messages sent on its channel before it.
enum class Kind : uint8_t { reliable, reliable_unsequenced, unreliable, unsequenced };
constexpr size_t k_tag_bytes = 10;

struct Tag {
    Kind kind;
    uint8_t channel;
    uint32_t index;
    uint32_t behind;
};

std::vector<uint8_t> tagged_payload(const Tag& tag, size_t size, std::mt19937& rng) {
    std::vector<uint8_t> p(std::max(size, k_tag_bytes));
    p[0] = static_cast<uint8_t>(tag.kind);
    p[1] = tag.channel;
    std::memcpy(p.data() + 2, &tag.index, 4);
    std::memcpy(p.data() + 6, &tag.behind, 4);
    for (size_t i = k_tag_bytes; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(rng());
    }
    return p;
}

Tag read_tag(std::span<const uint8_t> p) {
    Tag t{};
    if (p.size() < k_tag_bytes) {
        ADD_FAILURE() << "payload without its tag";
        return t;
    }
    t.kind = static_cast<Kind>(p[0]);
    t.channel = p[1];
    std::memcpy(&t.index, p.data() + 2, 4);
    std::memcpy(&t.behind, p.data() + 6, 4);
    return t;
}

// What one side has received, checked against the delivery rules as it arrives.
struct Receiver {
    explicit Receiver(const std::vector<std::vector<uint8_t>>& sent_payloads) : sent(sent_payloads) {}

    void take(RudpCommand&& c) {
        auto bytes = c.payload();
        const Tag tag = read_tag(bytes);
        ASSERT_LT(tag.index, sent.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sent[tag.index].begin(), sent[tag.index].end()))
            << "payload " << tag.index << " altered";
        EXPECT_TRUE(seen.insert(tag.index).second) << "payload " << tag.index << " delivered twice";
        switch (tag.kind) {
            case Kind::reliable:
                reliable[tag.channel].push_back(tag.index);
                break;
            case Kind::reliable_unsequenced:
                reliable_unsequenced.push_back(tag.index);
                break;
            case Kind::unreliable:
                // Only right behind the reliable message it was sent after, and never older
                // than one already delivered.
                EXPECT_EQ(reliable[tag.channel].size(), tag.behind) << "unreliable " << tag.index;
                EXPECT_TRUE(last_unreliable[tag.channel] < int64_t{tag.index}) << "unreliable " << tag.index;
                last_unreliable[tag.channel] = tag.index;
                ++unreliable;
                break;
            case Kind::unsequenced:
                ++unsequenced;
                break;
        }
    }

    const std::vector<std::vector<uint8_t>>& sent;
    std::set<uint32_t> seen;
    std::map<uint8_t, std::vector<uint32_t>> reliable;
    std::vector<uint32_t> reliable_unsequenced;
    std::map<uint8_t, int64_t> last_unreliable = {{0, -1}, {1, -1}};
    size_t unreliable = 0;
    size_t unsequenced = 0;
};

struct SoakCase {
    const char* name;
    LinkConditions conditions;
};

// Guards against loss, duplication or reordering breaking delivery on the real receive path:
// every reliable payload exactly once, in order per channel and byte-identical; reliable
// unsequenced exactly once; unreliable and unsequenced at most once, intact, unreliable only
// right behind the reliable message it followed. Also guards against the receiver refusing data
// beyond its windows and then losing it: what it refuses it does not acknowledge.
TEST(RudpSoak, DeliveryRulesHoldThroughAnImperfectLink) {
    const SoakCase cases[] = {
        {"0% loss", {.duplicate_percent = 5, .reorder_percent = 10, .delay_ms = 5, .jitter_ms = 3}},
        {"10% loss",
         {.loss_percent = 10, .duplicate_percent = 5, .reorder_percent = 10, .delay_ms = 5, .jitter_ms = 3}},
        {"30% loss",
         {.loss_percent = 30,
          .duplicate_percent = 10,
          .reorder_percent = 20,
          .delay_ms = 10,
          .jitter_ms = 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSimulator link(4321);
        link.set_conditions(c.conditions);
        uint32_t clock = 10000;
        LinkSink client_sink(link, k_client_node, k_server_node, clock);
        LinkSink server_sink(link, k_server_node, k_client_node, clock);
        RudpOptions options;
        options.time_base = 10000;
        // Heavy loss must not end the connection here: this test is about what arrives.
        options.max_retransmits = 60;
        options.backoff_after = 8;
        options.timeout = 10000000;
        options.max_commands_per_second = 1000000;
        RudpPeer client(options);
        RudpPeer server(options);
        bool accepted = false;

        std::mt19937 rng(77);
        std::vector<std::vector<uint8_t>> to_server;  // indexed by tag index
        std::vector<std::vector<uint8_t>> to_client;
        Receiver server_got(to_server);
        Receiver client_got(to_client);
        server.on_command = [&](RudpCommand&& cmd) { server_got.take(std::move(cmd)); };
        client.on_command = [&](RudpCommand&& cmd) { client_got.take(std::move(cmd)); };
        uint32_t reliable_sent[2] = {0, 0};
        size_t expected_reliable_to_server = 0;
        size_t expected_ru_to_server = 0;
        constexpr size_t k_payloads = 3000;
        size_t queued = 0;

        auto queue_one = [&] {
            const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
            const auto channel = static_cast<uint8_t>(rng() % 2);
            if (pick < 15) {  // server to client, reliable
                auto p = tagged_payload({Kind::reliable, 0, static_cast<uint32_t>(to_client.size()), 0},
                                        std::uniform_int_distribution<size_t>(10, 4000)(rng), rng);
                ASSERT_TRUE(server.send(p, {0, RudpDelivery::reliable}));
                to_client.push_back(std::move(p));
                return;
            }
            const auto index = static_cast<uint32_t>(to_server.size());
            std::vector<uint8_t> p;
            RudpDelivery delivery;
            if (pick < 55) {
                p = tagged_payload({Kind::reliable, channel, index, 0},
                                   std::uniform_int_distribution<size_t>(10, 4000)(rng), rng);
                delivery = RudpDelivery::reliable;
                ++reliable_sent[channel];
                ++expected_reliable_to_server;
            } else if (pick < 70) {
                p = tagged_payload({Kind::reliable_unsequenced, channel, index, 0},
                                   std::uniform_int_distribution<size_t>(10, 3000)(rng), rng);
                delivery = RudpDelivery::reliable_unsequenced;
                ++expected_ru_to_server;
            } else if (pick < 90) {
                // Small enough for one datagram: longer ones go as reliable fragments.
                p = tagged_payload({Kind::unreliable, channel, index, reliable_sent[channel]},
                                   std::uniform_int_distribution<size_t>(10, 1100)(rng), rng);
                delivery = RudpDelivery::unreliable;
            } else {
                p = tagged_payload({Kind::unsequenced, channel, index, 0},
                                   std::uniform_int_distribution<size_t>(10, 1100)(rng), rng);
                delivery = RudpDelivery::unsequenced;
            }
            ASSERT_TRUE(client.send(p, {channel, delivery}));
            to_server.push_back(std::move(p));
        };

        auto done = [&] {
            size_t reliable = 0;
            for (auto& [ch, list] : server_got.reliable) {
                reliable += list.size();
            }
            size_t client_reliable = client_got.reliable[0].size();
            return queued == k_payloads && reliable == expected_reliable_to_server &&
                   server_got.reliable_unsequenced.size() == expected_ru_to_server &&
                   client_reliable == to_client.size();
        };

        ASSERT_TRUE(client.connect(client_sink, clock));
        for (; clock < 10000 + 200000 && !done(); ++clock) {
            deliver_datagrams(link, k_client_node, k_server_node, client, server, server_sink, accepted,
                              clock, [](RudpPeer& peer, const std::vector<uint8_t>& bytes, uint32_t now_ms) {
                                  peer.receive_datagram(bytes, now_ms);
                              });
            // The sender paces itself by what is unacknowledged, as a client would: far beyond
            // the receiver's windows, commands are refused and only come through much later.
            if (client.state == RudpConnectionState::connected &&
                server.state == RudpConnectionState::connected && client.resend_list.size() < 200 &&
                server.resend_list.size() < 200) {
                for (int k = 0; k < 2 && queued < k_payloads; ++k, ++queued) {
                    queue_one();
                }
            }
            client.service(clock);
            if (accepted) {
                server.service(clock);
            }
        }
        ASSERT_TRUE(done()) << "stalled at " << clock << ": queued " << queued << ", reliable "
                            << server_got.reliable[0].size() << "+" << server_got.reliable[1].size() << " of "
                            << expected_reliable_to_server << ", reliable unsequenced "
                            << server_got.reliable_unsequenced.size() << " of " << expected_ru_to_server
                            << ", to client " << client_got.reliable[0].size() << " of " << to_client.size()
                            << ", states " << int(client.state) << int(server.state);
        EXPECT_EQ(client.state, RudpConnectionState::connected);
        EXPECT_EQ(server.state, RudpConnectionState::connected);

        // In order per channel: the indices of reliable payloads in the order they were sent.
        for (uint8_t ch : {0, 1}) {
            std::vector<uint32_t> expected;
            for (uint32_t i = 0; i < to_server.size(); ++i) {
                const Tag t = read_tag(to_server[i]);
                if (t.kind == Kind::reliable && t.channel == ch) {
                    expected.push_back(i);
                }
            }
            EXPECT_EQ(server_got.reliable[ch], expected) << "channel " << int{ch};
        }
        std::vector<uint32_t> expected_to_client(to_client.size());
        for (uint32_t i = 0; i < expected_to_client.size(); ++i) {
            expected_to_client[i] = i;
        }
        EXPECT_EQ(client_got.reliable[0], expected_to_client);
        if (c.conditions.loss_percent == 0) {
            EXPECT_GT(server_got.unreliable, 0u);
            EXPECT_GT(server_got.unsequenced, 0u);
        }
    }
}

}  // namespace
}  // namespace tavix::rudp
