// The batches handed to the page, kept in the current session's folder
// (SessionWriter), and given back in order to a page that lost them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "events/batch_history.h"
#include "store/session_writer.h"
#include "util/result.h"

namespace lumaxo::store {

class SessionHistory final : public events::BatchHistory {
 public:
  // `startSession` makes the folder of a new session and returns its path;
  // it is called when the first batch of a session is kept. `onNotice`
  // hears when storing pauses or resumes.
  // `endSession` hears of a session's end (a new one begun, or this object
  // gone) with its folder and the records its batches held; `counted`, at
  // most once a second while batches come, of the records so far (so that
  // a session cut short by a crash is listed with them).
  SessionHistory(
      std::function<Result<std::string>()> startSession,
      std::function<void(const WriterNotice&)> onNotice,
      std::function<void(const std::string& folder, std::uint64_t records)> endSession = {},
      std::function<void(std::uint64_t records)> counted = {}, WriterSettings settings = {});
  // Writes and syncs what is kept.
  ~SessionHistory() override;

  events::Kept Keep(std::span<const unsigned char> batch) override;
  std::uint64_t LastKept() const override;
  Result<events::KeptCopy> Read(std::uint64_t number) override;
  std::uint64_t Replay(
      std::uint64_t from, std::uint64_t to,
      const std::function<bool(std::uint64_t number, std::string_view batch)>& each) override;
  void StartAgain() override;
  std::uint64_t Session() const override;

  // The session the next StartAgain begins: one whose first batches are
  // another's (an opened session), in `folder`, whose segment files hold
  // them where `continued` says (see SessionWriter), `records` records in
  // all. Read finds them by their numbers and Keep numbers on after them.
  // A later call replaces one not yet begun.
  void BeginNext(std::string folder, const Continued& continued, std::uint64_t records);

  // The current session's folder ("" before its first batch).
  std::string Folder() const;
  // The current session (Session) and its folder, read together.
  std::pair<std::uint64_t, std::string> Current() const;
  // Waits until every batch kept so far is on disk and synced.
  void Sync();
  std::uint64_t Records() const override;

 private:
  events::Kept keep(std::span<const unsigned char> batch, std::uint64_t& count);

  std::function<Result<std::string>()> startSession_;
  std::function<void(const WriterNotice&)> onNotice_;
  std::function<void(const std::string&, std::uint64_t)> endSession_;
  std::function<void(std::uint64_t)> counted_;
  std::chrono::steady_clock::time_point lastCounted_{};  // under mu_
  WriterSettings settings_;

  mutable std::mutex mu_;
  std::shared_ptr<SessionWriter> writer_;  // null until the session's first batch
  std::string folder_;
  std::uint64_t last_ = 0;
  std::uint64_t records_ = 0;  // in the current session's batches
  // Changed under mu_, with the writer; read without it.
  std::atomic<std::uint64_t> session_{1};
  // The session could not be started: batches are not kept (told once).
  bool failed_ = false;
  // What the next StartAgain begins (BeginNext); no writer: nothing.
  struct Next {
    std::shared_ptr<SessionWriter> writer;
    std::string folder;
    std::uint64_t last = 0;
    std::uint64_t records = 0;
  };
  Next next_;
};

}  // namespace lumaxo::store
