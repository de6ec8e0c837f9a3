// Live log reception: the TCP receiver, which reads each connection through
// a ReadCarry, parses with the parser and emits "addLogData" events.
#pragma once

#include <cstddef>
#include <string>

#include "events/event_sink.h"
#include "util/result.h"

namespace lumaxo::ingest {

// Listens on ":" + port and serves every connection on a thread of its own.
// Returns only when it cannot listen, failing with the listen's error (after
// logging it). It takes a connection only while that leaves DescriptorReserve(limit)
// descriptors free; failures to accept (out of descriptors or memory) pause
// it, for longer while they last, never drop what is queued.
Result<void> Run(const std::string& port, events::EventSink& sink);

// The port number Run listens on for `port`, read as Run reads it:
//   "20716" => 20716, "http" => 80 (the system's services), "" => 0 (the
//   system chooses); "99999" and "no-such-service" fail with Run's error.
Result<int> PortNumber(const std::string& port);

// The descriptors kept free of connections at a limit of `limit`: for the
// page's channel, files, the toolkit and the network client.
long DescriptorReserve(long limit);
inline constexpr long kReservedDescriptors = 256;

// Reads one accepted connection until it ends. `peer` is "ip:port".
// A connection that stays quiet for `kQuietAfterMs` after a read gives back
// the memory of its reads (its receive buffer's pages, its records, the
// packing memory), keeping only the tail it holds back for the next read.
void ConnHandler(int fd, const std::string& peer, events::EventSink& sink);
inline constexpr std::size_t kLargeRead = std::size_t{1} << 20;
inline constexpr int kQuietAfterMs = 1000;

}  // namespace lumaxo::ingest
