// The packet parser as it read packets before the extension-header walk:
// fixed header positions only. The packet path benchmark measures today's
// parser against it in the same run.
#pragma once

#include <cstdint>
#include <span>

#include "capture/packet_parser.hpp"

namespace quelvane::bench {

// What parseGuardPacket gave before: the same fields, read at fixed places.
void parseGuardPacketAtFixedPositions(std::span<const uint8_t> packet, ParsedPacket& out);

}  // namespace quelvane::bench
