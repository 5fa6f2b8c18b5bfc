/*
 * Carries datagrams between numbered nodes in memory, losing, doubling and delaying them by random
 * draws. send() settles a datagram's whole fate at once and files each copy with a due time;
 * receive() later hands over what is due by the caller's clock. Both work on one list of flights,
 * and since the draws share one generator, the order of send() calls is part of what a seed
 * reproduces.
 */
#include "support/link_simulator.hpp"

#include <algorithm>

namespace tavix::test {

void LinkSimulator::set_conditions(int from, int to, const LinkConditions& conditions) {
    for (auto& d : directed_) {
        if (d.from == from && d.to == to) {
            d.conditions = conditions;
            return;
        }
    }
    directed_.push_back({from, to, conditions});
}

const LinkConditions& LinkSimulator::conditions_of(int from, int to) const {
    for (const auto& d : directed_) {
        if (d.from == from && d.to == to) {
            return d.conditions;
        }
    }
    return default_;
}

bool LinkSimulator::chance(double percent) {
    // Returns without drawing, so a condition left at zero doesn't shift the random sequence of
    // the others.
    if (percent <= 0) {
        return false;
    }
    return std::uniform_real_distribution<double>(0.0, 100.0)(rng_) < percent;
}

void LinkSimulator::enqueue(int from, int to, std::span<const uint8_t> bytes, uint32_t due_ms) {
    flights_.push_back({due_ms, next_order_++, {from, to, std::vector<uint8_t>(bytes.begin(), bytes.end())}});
}

bool LinkSimulator::send(int from, int to, std::span<const uint8_t> bytes, uint32_t now_ms) {
    const LinkConditions c = conditions_of(from, to);
    if (chance(c.send_failure_percent)) {
        ++counters_.failed;
        return false;
    }
    ++counters_.sent;
    // A lost datagram still counts as sent and reports success, as the sender of a real datagram
    // learns nothing of the loss.
    if (chance(c.loss_percent)) {
        ++counters_.lost;
        return true;
    }
    int copies = 1;
    if (chance(c.duplicate_percent)) {
        ++counters_.duplicated;
        copies = 2;
    }
    // Each copy draws its own jitter and reordering, so a duplicate can arrive well after its
    // twin. One such send adds 1 to `sent` and up to 2 to `delivered`.
    for (int i = 0; i < copies; ++i) {
        uint32_t due = now_ms + c.delay_ms;
        if (c.jitter_ms > 0) {
            due += std::uniform_int_distribution<uint32_t>(0, c.jitter_ms)(rng_);
        }
        if (chance(c.reorder_percent)) {
            ++counters_.reordered;
            due +=
                std::uniform_int_distribution<uint32_t>(1, std::max<uint32_t>(1, c.reorder_delay_ms))(rng_);
        }
        enqueue(from, to, bytes, due);
    }
    return true;
}

std::vector<SimulatedDatagram> LinkSimulator::receive(int to, uint32_t now_ms) {
    std::vector<Flight> due;
    auto keep = std::stable_partition(flights_.begin(), flights_.end(), [&](const Flight& f) {
        // The signed difference keeps working when the millisecond clock wraps: at now 5, a flight
        // due at 4294967291 gives 10 and is delivered. It holds while the two times are less than
        // 2^31 ms apart.
        return !(f.datagram.to == to && static_cast<int32_t>(now_ms - f.due_ms) >= 0);
    });
    std::move(keep, flights_.end(), std::back_inserter(due));
    flights_.erase(keep, flights_.end());
    std::sort(due.begin(), due.end(), [](const Flight& a, const Flight& b) {
        // Equal due times fall back to the order of queuing, since std::sort alone doesn't keep
        // it.
        return a.due_ms != b.due_ms ? static_cast<int32_t>(a.due_ms - b.due_ms) < 0 : a.order < b.order;
    });
    std::vector<SimulatedDatagram> out;
    out.reserve(due.size());
    for (auto& f : due) {
        out.push_back(std::move(f.datagram));
    }
    counters_.delivered += out.size();
    return out;
}

}  // namespace tavix::test
