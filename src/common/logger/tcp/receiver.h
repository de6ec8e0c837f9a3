// Live log reception: the TCP receiver, which reads each connection through
// a ReadCarry, parses with the parser and emits "addLogData" events.
#pragma once

#include <string>

#include "shell/event_sink.h"

namespace lumaxo::tcp {

// Listens on ":" + port and serves every connection on a thread of its own.
// Returns only when it cannot listen (after logging why).
void Run(const std::string& port, shell::EventSink& sink);

// Reads one accepted connection until it ends. `peer` is "ip:port".
void ConnHandler(int fd, const std::string& peer, shell::EventSink& sink);

}  // namespace lumaxo::tcp
