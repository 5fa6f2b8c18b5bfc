#include "transport/payload_pool.hpp"

namespace tavix::rudp {

namespace {
// Set once the process-wide pool is gone, so that a command destroyed later in static destruction
// frees its block instead of returning it to a dead pool.
bool process_pool_destroyed = false;
}  // namespace

PayloadPool::~PayloadPool() {
    if (process_wide_) {
        process_pool_destroyed = true;
    }
}

PayloadPool& PayloadPool::instance() {
    static PayloadPool pool;
    pool.process_wide_ = true;
    return pool;
}

std::unique_ptr<PayloadPool::Block> PayloadPool::take() {
    if (free_.empty()) {
        return std::make_unique<Block>();  // value-initialised: zero-filled
    }
    auto block = std::move(free_.back());
    free_.pop_back();
    return block;
}

void PayloadPool::give_back(std::unique_ptr<Block> block) {
    if (!block || process_pool_destroyed || free_.size() >= max_free_blocks) {
        return;
    }
    if (free_.capacity() == 0) {
        free_.reserve(max_free_blocks);
    }
    free_.push_back(std::move(block));
}

}  // namespace tavix::rudp
