#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "serialization/error.hpp"

namespace tavix::ser {

// The cursor every codec decodes through. It never owns the bytes: decoded strings and arrays are copied
// out of it. Every read checks the remaining length first, and a failed read leaves the position as it was.
class ByteReader {
  public:
    ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    explicit ByteReader(std::span<const unsigned char> bytes) : ByteReader(bytes.data(), bytes.size()) {}

    Result<uint8_t> read_u8() {
        if (position_ >= size_) {
            return make_error(error_code::truncated, "read_u8 truncated");
        }
        return data_[position_++];
    }

    Result<std::span<const unsigned char>> read_span(size_t count) {
        if (count > size_ - position_) {
            return make_error(error_code::truncated, "read_span truncated");
        }
        std::span<const unsigned char> view(data_ + position_, count);
        position_ += count;
        return view;
    }

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t position() const { return position_; }
    // Decoders bound any count read from the wire by this before allocating for it.
    size_t remaining() const { return size_ - position_; }
    bool at_end() const { return position_ == size_; }

  private:
    const unsigned char* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace tavix::ser
