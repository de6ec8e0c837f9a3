// Live log reception: the TCP receiver, which reads each connection through
// a ReadCarry, parses with the parser and emits "addLogData" events.
#pragma once

#include <cstddef>
#include <string>

#include "shell/event_sink.h"

namespace lumaxo::tcp {

// Listens on ":" + port and serves every connection on a thread of its own.
// Returns only when it cannot listen, with the listen's error (after logging
// it).
std::string Run(const std::string& port, shell::EventSink& sink);

// Reads one accepted connection until it ends. `peer` is "ip:port".
// After a read of at least `kLargeRead` bytes, a connection that then stays
// quiet for `kQuietAfterMs` gives its receive buffer's pages back to the
// system; the buffer itself stays.
void ConnHandler(int fd, const std::string& peer, shell::EventSink& sink);
inline constexpr std::size_t kLargeRead = std::size_t{1} << 20;
inline constexpr int kQuietAfterMs = 1000;

}  // namespace lumaxo::tcp
