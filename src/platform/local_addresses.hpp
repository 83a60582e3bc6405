// The host's own addresses, as address texts.
#pragma once

#include "guard/state.hpp"

namespace quelvane {

// "127.0.0.1" and "::1", plus the unicast and anycast addresses of every
// network interface, up or down. When the interface list cannot be read, the
// two loopback addresses alone.
AddressSet discoverLocalIPs();

}  // namespace quelvane
