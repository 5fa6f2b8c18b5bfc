#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavix::rudp {

// Process-wide stack of free 1200-byte payload blocks, so that steady traffic allocates nothing.
// Single-threaded like the rest of the transport.
class PayloadPool {
  public:
    static constexpr size_t block_size = 1200;
    static constexpr size_t max_free_blocks = 1024;
    using Block = std::array<uint8_t, block_size>;

    // The pool of the process, created on first use.
    static PayloadPool& instance();

    PayloadPool() = default;
    ~PayloadPool();
    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

    // The most recently returned block, or a new zero-filled one when none is free.
    std::unique_ptr<Block> take();
    // Keeps the block for reuse while fewer than `max_free_blocks` are held; frees it otherwise.
    void give_back(std::unique_ptr<Block> block);

    size_t free_blocks() const { return free_.size(); }

  private:
    std::vector<std::unique_ptr<Block>> free_;
    bool process_wide_ = false;
};

}  // namespace tavix::rudp
