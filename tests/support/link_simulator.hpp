#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tavix::test {

// Network conditions of one direction of a simulated link. Probabilities are in percent.
struct LinkConditions {
    double loss_percent = 0;
    double duplicate_percent = 0;
    // A reordered datagram is held back by up to `reorder_delay_ms` extra, so later ones overtake it.
    double reorder_percent = 0;
    uint32_t reorder_delay_ms = 30;
    uint32_t delay_ms = 0;
    uint32_t jitter_ms = 0;
    // The sender's socket reports failure; nothing goes on the wire.
    double send_failure_percent = 0;
};

struct SimulatedDatagram {
    int from = 0;
    int to = 0;
    std::vector<uint8_t> bytes;
};

struct LinkCounters {
    uint64_t sent = 0;
    uint64_t failed = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;
};

// A seeded in-memory network between numbered nodes. Every choice comes from one generator, so a
// run is reproducible from its seed; time is whatever the caller passes in.
class LinkSimulator {
  public:
    explicit LinkSimulator(uint32_t seed) : rng_(seed) {}

    // Conditions for every direction without its own.
    void set_conditions(const LinkConditions& conditions) { default_ = conditions; }
    void set_conditions(int from, int to, const LinkConditions& conditions);

    // Queues a datagram from one node to another; false when the send is made to fail.
    bool send(int from, int to, std::span<const uint8_t> bytes, uint32_t now_ms);

    // Removes and returns the datagrams for `to` whose time has come, in arrival order.
    std::vector<SimulatedDatagram> receive(int to, uint32_t now_ms);

    size_t in_flight() const { return flights_.size(); }
    const LinkCounters& counters() const { return counters_; }

  private:
    struct Flight {
        uint32_t due_ms;
        uint64_t order;
        SimulatedDatagram datagram;
    };
    struct Directed {
        int from;
        int to;
        LinkConditions conditions;
    };

    const LinkConditions& conditions_of(int from, int to) const;
    bool chance(double percent);
    void enqueue(int from, int to, std::span<const uint8_t> bytes, uint32_t due_ms);

    std::mt19937 rng_;
    LinkConditions default_;
    std::vector<Directed> directed_;
    std::vector<Flight> flights_;
    uint64_t next_order_ = 0;
    LinkCounters counters_;
};

}  // namespace tavix::test
