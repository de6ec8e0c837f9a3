// The address look-ups behind GetLocalIP, with the probe target open for tests.
#pragma once

#include <string>

#include "util/util.h"

namespace lumaxo::util {

// The public IPv4 address GetLocalIP points its UDP socket at. Nothing is
// sent to it: connecting a UDP socket only makes the system pick the route.
inline constexpr const char* kLocalIpProbe = "8.8.8.8";

// The local address the system would use to reach `ipv4` (dotted decimal) on
// port 80, learnt from a connected UDP socket that never sends.
AddressResult GetLocalIPToward(const std::string& ipv4);

}  // namespace lumaxo::util
