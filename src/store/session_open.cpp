/*
 * Opens a stored session as the start of a new folder, without rewriting its records. LinkSession
 * loads the source index and writes it back when it had to be rebuilt. It then hard-links each
 * segment file under the same name, falling back to copyFile, and writes the target's index. Last,
 * it fills the Continued state and the record total from the index entries. copyFile never leaves
 * a partial file behind, and summaryCount reads the count field of each entry's summary.
 */
#include "store/session_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "store/session_reader.h"
#include "util/file.h"
#include "util/retry.h"
#include "util/unique_fd.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

// The records a summary counts: {"number":12,"count":600,...
std::uint64_t summaryCount(std::string_view summary) {
  constexpr std::string_view kKey = "\"count\":";
  const std::size_t at = summary.find(kKey);
  // A summary without the key adds nothing to the total.
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  // Digits are read up to the first non-digit, so ,"count":600, yields 6, 60, 600 and stops at the
  // comma.
  for (std::size_t i = at + kKey.size();
       i < summary.size() && summary[i] >= '0' && summary[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(summary[i] - '0');
  }
  return n;
}

// Copies `from` to `to` (0600), synced; nothing is left at `to` on failure.
Result<void> copyFile(const std::string& from, const std::string& to) {
  util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(util::ErrnoMessage("open " + from, errno));
  // O_EXCL makes the copy fail rather than overwrite a file already at `to`.
  util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(util::ErrnoMessage("make " + to, errno));
  Result<void> done = Ok();
  for (;;) {
    const ssize_t n = util::RetryInterrupted(
        [&] { return ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1u << 30, 0); });
    if (n == 0) break;
    if (n < 0) {
      done = Fail(util::ErrnoMessage("copy " + from + " to " + to, errno));
      break;
    }
  }
  // The copy is synced before success is reported, so it is as durable as a link would be.
  if (done.ok() && ::fdatasync(out.get()) != 0) {
    done = Fail(util::ErrnoMessage("sync " + to, errno));
  }
  if (!done.ok()) ::unlink(to.c_str());
  return done;
}

}  // namespace

Result<LinkedSession> LinkSession(const std::string& from, const std::string& to,
                                  const LinkFile& link) {
  Result<SessionIndex> index = LoadIndex(from);
  if (!index.ok()) return Fail(index);
  LinkedSession out;
  out.skipped = std::move(index.value.skipped);
  // A failed write-back is only reported in skipped, because the source's entries are already in
  // memory and the target can still be built.
  if (index.value.rebuilt > 0) {
    if (Result<void> written = WriteIndex(from, index.value.entries); !written.ok()) {
      out.skipped.push_back("the index could not be written back: " + written.error);
    }
  }

  Result<std::vector<std::uint32_t>> segments = SegmentIndexes(from);
  if (!segments.ok()) return Fail(segments);
  for (const std::uint32_t index : segments.value) {
    const std::string name = SegmentName(index);
    const std::string source = from + "/" + name;
    const std::string target = to + "/" + name;
    const int linked =
        link ? link(source.c_str(), target.c_str()) : ::link(source.c_str(), target.c_str());
    if (linked == 0) continue;
    // Another file system, or too many links: the file is copied.
    if (Result<void> copied = copyFile(source, target); !copied.ok()) return Fail(copied);
    out.copied.push_back(name);
  }

  // The target's index is written only after every segment file is in place there.
  if (Result<void> written = WriteIndex(to, index.value.entries); !written.ok()) {
    return Fail(written);
  }
  out.continued.batches.reserve(index.value.entries.size());
  for (const IndexEntry& e : index.value.entries) {
    out.continued.batches.push_back(e.batch);
    out.records += summaryCount(e.summary);
  }
  // With no entries, lastNumber stays 0 and numbering in the new session starts at 1.
  if (!index.value.entries.empty()) out.continued.lastNumber = index.value.entries.back().Number();
  out.entries = std::move(index.value.entries);
  return Ok(std::move(out));
}

}  // namespace lumaxo::store
