/*
 * Packs an init message into a fixed 39-byte layout and unpacks it again: six bytes of versions
 * and flags, one zero byte, then an app id padded with zeros to 32 bytes. Both functions spell out
 * the same positions, so a layout change must be made in both.
 */
#include "serialization/init_body.hpp"

#include <algorithm>

#include "serialization/wire_bytes.hpp"

namespace tavix::ser {

namespace {

constexpr size_t app_id_offset = 7;
constexpr size_t app_id_bytes = 32;
static_assert(app_id_offset + app_id_bytes == init_body_bytes);

}  // namespace

void write_init_body(std::vector<unsigned char>& out, const InitMessage& init) {
    out.push_back(init.protocol_major);
    out.push_back(init.protocol_minor);
    // The shift drops the top bit, so only values up to 127 survive a round trip.
    out.push_back(static_cast<unsigned char>(init.init_b2 << 1));
    // Flag in bit 7, major in bits 4 to 6, minor in the low four: a set flag with version 4.1
    // gives 0xC1. Higher bits of either number are cut off.
    out.push_back(static_cast<unsigned char>((init.init_flag ? 0x80 : 0) |
                                             ((init.client_version_major & 0x07) << 4) |
                                             (init.client_version_minor & 0x0F)));
    out.push_back(init.client_version_revision);
    out.push_back(init.client_version_build);
    out.push_back(0);
    const size_t id_bytes = std::min(init.app_id.size(), app_id_bytes);
    wire::put_bytes(out, init.app_id.data(), id_bytes);
    out.insert(out.end(), app_id_bytes - id_bytes, 0);
}

InitMessage read_init_body(std::span<const unsigned char> body) {
    InitMessage init;
    init.protocol_major = body[0];
    init.protocol_minor = body[1];
    init.init_b2 = static_cast<uint8_t>(body[2] >> 1);
    init.init_flag = (body[3] & 0x80) != 0;
    init.client_version_major = static_cast<uint8_t>((body[3] >> 4) & 0x07);
    init.client_version_minor = static_cast<uint8_t>(body[3] & 0x0F);
    init.client_version_revision = body[4];
    init.client_version_build = body[5];
    // The app id ends at its first zero byte, or fills the whole field.
    const auto id = body.subspan(app_id_offset, app_id_bytes);
    const auto end = std::find(id.begin(), id.end(), 0);
    init.app_id.assign(id.begin(), end);
    return init;
}

}  // namespace tavix::ser
