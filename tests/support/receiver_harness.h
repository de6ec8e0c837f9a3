// The TCP receiver running on a free 127.0.0.1 port, for loopback tests.
#pragma once

#include <memory>
#include <string>

#include "recording_sink.h"

namespace lumaxo::testing {

struct RunningReceiver {
  std::shared_ptr<RecordingSink> sink;
  std::string port;  // empty when no port could be had
};

// Runs ingest::Run on a free port for the rest of the process, recording into a
// fresh sink; returns once it accepts connections.
RunningReceiver StartReceiver();
// The same with a sink of the caller's; returns the port ("" when none).
std::string StartReceiverWith(std::shared_ptr<events::EventSink> sink);

// The address a peer sees for this socket's own end: "127.0.0.1:<port>".
std::string LocalAddress(int fd);

}  // namespace lumaxo::testing
