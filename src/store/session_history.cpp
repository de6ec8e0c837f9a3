/*
 * Keeps each batch through a SessionWriter in a per-session folder, numbers it, and reads it back
 * by number or replays a range. The writer is made lazily on the first Keep of a session, when
 * startSession_ supplies the folder. StartAgain swaps in the writer prepared by BeginNext, or
 * none, bumps the session counter and then syncs and reports the old session. All shared state is
 * guarded by mu_. Writer calls and callbacks like counted_ and endSession_ run on a shared_ptr
 * copy after the lock is dropped, except Append.
 */
#include "store/session_history.h"

#include <utility>

namespace lumaxo::store {

SessionHistory::SessionHistory(
    std::function<Result<std::string>()> startSession,
    std::function<void(const WriterNotice&)> onNotice,
    std::function<void(const std::string& folder, std::uint64_t records)> endSession,
    std::function<void(std::uint64_t records)> counted, WriterSettings settings)
    : startSession_(std::move(startSession)),
      onNotice_(std::move(onNotice)),
      endSession_(std::move(endSession)),
      counted_(std::move(counted)),
      settings_(std::move(settings)) {}

// Clearing next_ first means StartAgain only closes the current session: it syncs its writer and
// reports it through endSession_.
SessionHistory::~SessionHistory() {
  {
    // A session never begun is not begun now.
    std::lock_guard lock(mu_);
    next_ = {};
  }
  StartAgain();
}

events::Kept SessionHistory::Keep(std::span<const unsigned char> batch) {
  std::uint64_t count = 0;
  const events::Kept kept = keep(batch, count);
  // counted_ runs here, after keep has released mu_.
  if (count != 0) counted_(count);
  return kept;
}

// `count` is set only when counted_ is due, and then holds the running total of records_, not the
// records of this batch.
events::Kept SessionHistory::keep(std::span<const unsigned char> batch, std::uint64_t& count) {
  std::shared_ptr<SessionWriter> writer;
  {
    std::lock_guard lock(mu_);
    // After one failed start no other start is tried until StartAgain clears failed_, so the
    // notice is sent once per session.
    if (writer_ == nullptr && !failed_) {
      Result<std::string> folder = startSession_();
      if (!folder.ok()) {
        failed_ = true;
        if (onNotice_) onNotice_({true, "no session could be started: " + folder.error, 0});
      } else {
        WriterSettings settings = settings_;
        settings.folder = folder.value;
        folder_ = folder.value;
        writer_ = std::make_shared<SessionWriter>(settings, onNotice_);
      }
    }
    writer = writer_;
    // Without a writer the number still advances, so callers see distinct numbers, but Read later
    // refuses them as not stored.
    if (writer == nullptr) return {++last_, false};
    // A batch's header holds its record count (transfer/byte_batch.h).
    if (batch.size() >= 20) {
      // Little-endian u32 at bytes 16 to 19: bytes 0x10 0x00 0x00 0x00 add 16 records. Shorter
      // batches add nothing.
      records_ +=
          static_cast<std::uint64_t>(batch[16]) | static_cast<std::uint64_t>(batch[17]) << 8 |
          static_cast<std::uint64_t>(batch[18]) << 16 | static_cast<std::uint64_t>(batch[19]) << 24;
    }
    // Numbered under the lock, so that LastKept never runs ahead of a batch
    // the writer has not taken.
    last_ =
        writer->Append(std::string_view(reinterpret_cast<const char*>(batch.data()), batch.size()));
    const auto now = std::chrono::steady_clock::now();
    // At most one report per second. Batches holding 5 and 7 records within that second are
    // reported once, as 12.
    if (counted_ && now - lastCounted_ >= std::chrono::seconds(1)) {
      lastCounted_ = now;
      count = records_;
    }
    return {last_, true};
  }
}

std::uint64_t SessionHistory::LastKept() const {
  std::lock_guard lock(mu_);
  return last_;
}

Result<events::KeptCopy> SessionHistory::Read(std::uint64_t number) {
  std::shared_ptr<SessionWriter> writer;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mu_);
    // Number 0 and numbers past last_ are refused without touching the writer.
    if (number == 0 || number > last_) {
      return Fail("batch " + std::to_string(number) + " is not one of this session's");
    }
    writer = writer_;
    // Session and writer are taken under the same lock, so the copy is tagged with the session
    // that writer belongs to.
    session = session_.load();
  }
  // (The writer stays while this reads, even if the session ends meanwhile:
  // the copy is then still the session's it was read under.)
  if (writer == nullptr) return Fail("batch " + std::to_string(number) + " was not stored");
  Result<std::string> bytes = writer->Read(number);
  if (!bytes.ok()) return Fail(bytes);
  return Ok(events::KeptCopy{std::move(bytes.value), session});
}

// Returns how many numbers in [from, to] were passed over as unreadable or from another session.
// It stops early when `each` returns false.
std::uint64_t SessionHistory::Replay(
    std::uint64_t from, std::uint64_t to,
    const std::function<bool(std::uint64_t number, std::string_view batch)>& each) {
  if (from > to) return 0;
  // The session is taken once, so batches read after a StartAgain in the middle of the loop count
  // as passed, not delivered.
  const std::uint64_t session = Session();
  std::uint64_t passed = 0;
  for (std::uint64_t n = from; n <= to; ++n) {
    const Result<events::KeptCopy> batch = Read(n);
    if (!batch.ok() || batch.value.session != session) {
      ++passed;
      continue;
    }
    if (!each(n, batch.value.bytes)) return passed;
  }
  return passed;
}

void SessionHistory::StartAgain() {
  std::shared_ptr<SessionWriter> old;
  std::string folder;
  std::uint64_t records = 0;
  {
    std::lock_guard lock(mu_);
    // The old writer, folder and record count are moved out under the lock and handled after it is
    // released.
    old = std::move(writer_);
    folder = std::exchange(folder_, {});
    records = std::exchange(records_, 0);
    last_ = 0;
    // An opened session begins here, in the same step, so that no batch
    // kept meanwhile begins a session of its own.
    Next next = std::exchange(next_, {});
    // A writer prepared by BeginNext becomes current at once, with its last number, so Keep
    // numbers on from it.
    writer_ = std::move(next.writer);
    if (writer_ != nullptr) {
      folder_ = std::move(next.folder);
      records_ = next.records;
      last_ = next.last;
    }
    // The session number rises on every call, even when no batch was ever kept.
    ++session_;
    // Lets the next Keep try startSession_ again after an earlier failure.
    failed_ = false;
  }
  if (old == nullptr) return;
  // The old session is written out here, unless a replay still reading it
  // holds a reference (it is then when that ends).
  old->Sync();
  old.reset();
  if (endSession_) endSession_(folder, records);
}

void SessionHistory::BeginNext(std::string folder, const Continued& continued,
                               std::uint64_t records) {
  WriterSettings settings = settings_;
  settings.folder = folder;
  // Built before taking mu_, so constructing the writer does not block Keep or Read.
  auto writer = std::make_shared<SessionWriter>(settings, onNotice_, continued);
  std::shared_ptr<SessionWriter> replaced;
  {
    std::lock_guard lock(mu_);
    // The writer being replaced stays in `replaced` until the function returns, so it is destroyed
    // after the lock is released.
    replaced = std::exchange(next_.writer, std::move(writer));
    next_.folder = std::move(folder);
    // Read finds the continued batches up to this number, and Keep numbers after it.
    next_.last = continued.lastNumber;
    next_.records = records;
  }
}

std::uint64_t SessionHistory::Session() const { return session_.load(); }

std::pair<std::uint64_t, std::string> SessionHistory::Current() const {
  std::lock_guard lock(mu_);
  return {session_.load(), folder_};
}

std::uint64_t SessionHistory::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string SessionHistory::Folder() const {
  std::lock_guard lock(mu_);
  return folder_;
}

void SessionHistory::Sync() {
  std::shared_ptr<SessionWriter> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  // Synced on a copy outside the lock, so Keep is not held up by disk waits.
  if (writer != nullptr) writer->Sync();
}

}  // namespace lumaxo::store
