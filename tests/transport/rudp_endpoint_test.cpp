#include "transport/rudp_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace tavix::rudp {
namespace {

RudpEndpoint v6_with_scope(const char* text, uint16_t port, uint32_t scope) {
    RudpEndpoint e = RudpEndpoint::parse(text, port);
    reinterpret_cast<sockaddr_in6&>(e.storage).sin6_scope_id = scope;
    return e;
}

TEST(RudpEndpoint, ParseStoresFamilyLengthAndPortInNetworkOrder) {
    const auto v4 = RudpEndpoint::parse("1.2.3.4", 5000);
    ASSERT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(v4.length, 16);
    const auto& in = reinterpret_cast<const sockaddr_in&>(v4.storage);
    const auto* port = reinterpret_cast<const uint8_t*>(&in.sin_port);
    EXPECT_EQ(port[0], 0x13);  // 5000 = 0x1388, big-endian in storage
    EXPECT_EQ(port[1], 0x88);

    const auto v6 = RudpEndpoint::parse("2001:db8::1", 5055);
    EXPECT_EQ(v6.family(), AF_INET6);
    EXPECT_EQ(v6.length, 28);
    EXPECT_EQ(v6.port(), 5055);
}

// Guards against parse doing name resolution or accepting junk as an address.
TEST(RudpEndpoint, ParseRejectsWhatIsNotALiteral) {
    for (const char* text : {"localhost", "", "1.2.3", "1.2.3.4.5", "[::1]", "::1 ", "example.org",
                             "0123456789012345678901234567890123456789012345678901234567890"}) {
        SCOPED_TRACE(text);
        const auto e = RudpEndpoint::parse(text, 80);
        EXPECT_EQ(e.length, 0);
        EXPECT_TRUE(e.empty());
        EXPECT_EQ(e.to_string(), "<endpoint>");
    }
}

TEST(RudpEndpoint, TextForms) {
    struct Case {
        const char* text;
        uint16_t port;
        const char* address;
        const char* printed;
    };
    const Case cases[] = {
        {"1.2.3.4", 5000, "1.2.3.4", "1.2.3.4:5000"},
        {"::ffff:10.0.0.7", 27015, "10.0.0.7", "10.0.0.7:27015"},
        {"2001:db8::1", 5055, "2001:db8::1", "[2001:db8::1]:5055"},
        {"::1", 1, "::1", "[::1]:1"},
        {"::", 0, "::", "[::]:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = RudpEndpoint::parse(c.text, c.port);
        EXPECT_EQ(e.address(), c.address);
        EXPECT_EQ(e.port(), c.port);
        EXPECT_EQ(e.to_string(), c.printed);
    }
    const RudpEndpoint empty;
    EXPECT_EQ(empty.address(), "");
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.to_string(), "<endpoint>");
}

// A dual-stack socket reports IPv4 clients as mapped addresses; if they compared or hashed
// unlike their plain form, STUN and resolved addresses would never match a peer.
TEST(RudpEndpoint, Ipv4EqualsItsMappedForm) {
    const auto plain = RudpEndpoint::parse("1.2.3.4", 5000);
    const auto mapped = RudpEndpoint::parse("::ffff:1.2.3.4", 5000);
    EXPECT_TRUE(plain == mapped);
    EXPECT_TRUE(mapped == plain);
    EXPECT_EQ(plain.hash(), mapped.hash());
    EXPECT_EQ(std::hash<RudpEndpoint>{}(plain), std::hash<RudpEndpoint>{}(mapped));
    EXPECT_FALSE(plain < mapped);
    EXPECT_FALSE(mapped < plain);

    EXPECT_FALSE(plain == RudpEndpoint::parse("::ffff:1.2.3.4", 5001));
    EXPECT_FALSE(plain == RudpEndpoint::parse("::ffff:1.2.3.5", 5000));
    // Not mapped: ::1.2.3.4 (the deprecated compatible form) is a different address.
    EXPECT_FALSE(plain == RudpEndpoint::parse("::1.2.3.4", 5000));

    std::unordered_set<RudpEndpoint> set{plain};
    EXPECT_TRUE(set.contains(mapped));
}

// The server's peer table hashes endpoints under a random key: the two forms of an IPv4 endpoint
// must land together under any key, distinct endpoints apart, and the key must change the hash.
TEST(RudpEndpoint, KeyedHashKeepsTheEqualityClasses) {
    const uint64_t keys[] = {0, 1, 0x9E3779B97F4A7C15ull};
    for (uint64_t key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(RudpEndpoint::parse("1.2.3.4", 5000).keyed_hash(key),
                  RudpEndpoint::parse("::ffff:1.2.3.4", 5000).keyed_hash(key));
        EXPECT_EQ(v6_with_scope("fe80::1", 9, 1).keyed_hash(key),
                  v6_with_scope("fe80::1", 9, 1).keyed_hash(key));
        const RudpEndpoint distinct[] = {
            RudpEndpoint::parse("1.2.3.4", 5000),  RudpEndpoint::parse("1.2.3.4", 5001),
            RudpEndpoint::parse("1.2.3.5", 5000),  RudpEndpoint::parse("::1.2.3.4", 5000),
            v6_with_scope("fe80::1", 9, 1),        v6_with_scope("fe80::1", 9, 2),
            RudpEndpoint::parse("2001:db8::1", 9), RudpEndpoint{},
        };
        for (size_t i = 0; i < std::size(distinct); ++i) {
            for (size_t j = i + 1; j < std::size(distinct); ++j) {
                EXPECT_NE(distinct[i].keyed_hash(key), distinct[j].keyed_hash(key)) << i << " " << j;
            }
        }
    }
    EXPECT_NE(RudpEndpoint::parse("1.2.3.4", 5000).keyed_hash(1),
              RudpEndpoint::parse("1.2.3.4", 5000).keyed_hash(2));
    EXPECT_NE(v6_with_scope("fe80::1", 9, 1).keyed_hash(1), v6_with_scope("fe80::1", 9, 1).keyed_hash(2));
}

TEST(RudpEndpoint, EqualityOfOtherEndpoints) {
    EXPECT_TRUE(v6_with_scope("fe80::1", 9, 1) == v6_with_scope("fe80::1", 9, 1));
    // Scope ids are part of an IPv6 endpoint: link-local addresses on two interfaces differ.
    EXPECT_FALSE(v6_with_scope("fe80::1", 9, 1) == v6_with_scope("fe80::1", 9, 2));
    EXPECT_FALSE(RudpEndpoint::parse("2001:db8::1", 9) == RudpEndpoint::parse("2001:db8::2", 9));

    const RudpEndpoint empty;
    EXPECT_TRUE(empty == RudpEndpoint{});
    EXPECT_FALSE(empty == RudpEndpoint::parse("0.0.0.0", 0));
    EXPECT_FALSE(empty == RudpEndpoint::parse("::", 0));
    EXPECT_EQ(empty.hash(), 14695981039346656037ull);  // FNV-1a offset basis, nothing hashed
}

// Endpoints key sorted maps; an ordering that is not a strict weak order (or that separates
// mapped and plain IPv4) would make lookups miss entries.
TEST(RudpEndpoint, OrderingIsStrictWeakAndPutsIpv4First) {
    std::vector<RudpEndpoint> all = {
        RudpEndpoint::parse("2001:db8::1", 1),
        RudpEndpoint::parse("1.2.3.4", 2),
        RudpEndpoint::parse("::ffff:1.2.3.4", 1),
        RudpEndpoint::parse("9.9.9.9", 1),
        RudpEndpoint{},
        RudpEndpoint::parse("::1", 7),
        v6_with_scope("fe80::1", 9, 3),
        RudpEndpoint::parse("::ffff:1.2.3.4", 2),
    };
    for (const auto& a : all) {
        EXPECT_FALSE(a < a) << a.to_string();
        for (const auto& b : all) {
            if (a < b) {
                EXPECT_FALSE(b < a) << a.to_string() << " " << b.to_string();
            }
            const bool equivalent = !(a < b) && !(b < a);
            EXPECT_EQ(equivalent, a == b) << a.to_string() << " " << b.to_string();
            for (const auto& c : all) {
                if (a < b && b < c) {
                    EXPECT_TRUE(a < c);
                }
            }
        }
    }
    for (const auto& e : all) {
        const bool v4 = e.is_ipv4_like();
        for (const auto& other : all) {
            if (v4 && !other.is_ipv4_like()) {
                EXPECT_TRUE(e < other) << e.to_string() << " " << other.to_string();
            }
        }
    }
    // The empty endpoint is the shortest non-IPv4 one.
    EXPECT_TRUE(RudpEndpoint{} < RudpEndpoint::parse("::1", 7));

    std::map<RudpEndpoint, int> by_endpoint;
    by_endpoint[RudpEndpoint::parse("::ffff:1.2.3.4", 2)] = 7;
    EXPECT_EQ(by_endpoint.count(RudpEndpoint::parse("1.2.3.4", 2)), 1u);
}

TEST(RudpEndpoint, FromSockaddrRejectsOversizedLength) {
    sockaddr_storage raw{};
    EXPECT_TRUE(RudpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&raw), sizeof(raw) + 1).empty());
    const auto e = RudpEndpoint::parse("1.2.3.4", 5);
    EXPECT_TRUE(RudpEndpoint::from_sockaddr(e.sockaddr_ptr(), e.length) == e);
}

}  // namespace
}  // namespace tavix::rudp
