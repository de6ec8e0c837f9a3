// A stored session opened as the start of a new one, without copying its
// records: the new session's folder gets hard links to the stored one's
// segment files, and an index of its own (session_index.h). The new
// session's writer never writes to those files (SessionWriter's Continued):
// it begins a segment file of its own after them. The stored session stays
// as it was, listed and deletable; its files live on through the links.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/session_index.h"
#include "store/session_writer.h"
#include "util/result.h"

namespace lumaxo::store {

struct LinkedSession {
  // The stored session's index (LoadIndex), now the new folder's too.
  std::vector<IndexEntry> entries;
  // What LoadIndex left out or found damaged, one line each.
  std::vector<std::string> skipped;
  // The batches and the number the new session goes on after: the stored
  // session's last. Numbers are kept as they are, so a batch lost in the
  // stored session is a gap here too.
  Continued continued;
  // Records in the stored session's batches (their summaries' counts).
  std::uint64_t records = 0;
  // Segment files copied because they could not be linked.
  std::vector<std::string> copied;
};

// How a file is linked: link(2), or a stand-in in tests. Returns 0 or -1
// with errno set, as link(2) does.
using LinkFile = std::function<int(const char* from, const char* to)>;

// Makes `to` (an empty session folder) begin with the batches of the
// session in `from`: links (else copies) its segment files under the same
// names, and writes `to`'s index from `from`'s. When `from`'s index had to
// be made up from its segments, it is written back there too, so the next
// open is quick (`from` must not be a session being written).
Result<LinkedSession> LinkSession(const std::string& from, const std::string& to,
                                  const LinkFile& link = {});

}  // namespace lumaxo::store
