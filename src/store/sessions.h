// The list of stored sessions and their small state. Each session is a folder
// of segment files under one root folder; what a folder does not say (its
// name, when it ended, how many records it holds, saved state) lives in one
// SQLite database beside the folders, <root>/sessions.db. The folders are the
// truth about what is stored: a folder without a row is still listed (the
// database may have been lost), a row without a folder is dropped.
//
// The root and the session folders are 0700, the database 0600: the records
// are the user's alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lumaxo::store {

// The version of the database's layout (PRAGMA user_version). A database
// with a higher one was written by a newer program and is not opened.
inline constexpr int kSessionsSchemaVersion = 1;
inline constexpr const char* kSessionsDatabase = "sessions.db";

// The root folder of the sessions: $XDG_STATE_HOME/lumaxo/sessions, where an
// unset, empty or relative XDG_STATE_HOME means $HOME/.local/state; empty
// when HOME is unset or empty too.
//   ("/x/state", "/home/kim") => /x/state/lumaxo/sessions
//   ("state", "/home/kim")    => /home/kim/.local/state/lumaxo/sessions
//   ("", "")                  => ""
std::string SessionsRootFor(std::string_view xdgStateHome, std::string_view home);
// The same from this process's environment.
std::string DefaultSessionsRoot();

// How much the sessions may take on disk together: 10 GiB or a tenth of the
// space free on the root's file system, whichever is smaller.
std::uint64_t StoreCapFor(std::uint64_t freeBytes);
std::uint64_t DefaultStoreCap(const std::string& root);

// Whether `id` has the form of a session folder's name
// ("20261216-094102-12345", or with "-2", "-3"... when one process starts
// more than one session in a second). Nothing else is ever deleted.
bool IsSessionId(std::string_view id);

struct SessionInfo {
  std::string id;
  std::string folder;  // <root>/<id>
  std::string name;
  std::int64_t started = 0;  // ms since the epoch
  std::int64_t ended = 0;    // 0 while running, or after a crash
  std::uint64_t records = 0;
  // In List, what the folder's files take now; otherwise the last count.
  std::uint64_t bytes = 0;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The sessions under one root. Every method may be called from any thread
// (one at a time, in order), and several processes may share a root.
class Sessions {
 public:
  // A store that is not open: every call fails. Open makes a usable one.
  Sessions();
  // Makes the root (0700) when missing and opens or creates its database.
  // Fails on a database of a newer layout ("... schema version 2, newer than
  // this program's 1 ..."): the program then goes on without the store.
  static Result<Sessions> Open(const std::string& root);

  Sessions(Sessions&&) noexcept;
  Sessions& operator=(Sessions&&) noexcept;
  ~Sessions();

  const std::string& Root() const;

  // Begins a session at `nowMs`: its folder (0700) and its row. This object
  // then counts it as the current session, which it never deletes.
  Result<SessionInfo> Start(std::int64_t nowMs);
  // Records the end of a session and its final counts.
  Result<void> Finish(const std::string& id, std::int64_t endedMs, std::uint64_t records,
                      std::uint64_t bytes);
  // Records the counts so far of a running session (cheap: no sync to disk).
  Result<void> Count(const std::string& id, std::uint64_t records, std::uint64_t bytes);

  // Every session, newest first. Brings the database in line with the
  // folders: a folder without a row gets one (started from its id, records
  // unknown: 0), a row whose folder is gone is removed.
  Result<std::vector<SessionInfo>> List();
  // Removes a session's folder and row. Refuses the current session (Start's
  // or `currentId`), an id that is not a session folder's name ("../x",
  // "a/b") and an id with neither folder nor row.
  Result<void> Delete(const std::string& id, const std::string& currentId = {});
  // Deletes whole sessions, oldest first and never the current one, until
  // the sessions together take at most `capBytes` on disk (a file linked
  // into several sessions counted once). Returns the ids deleted.
  Result<std::vector<std::string>> Prune(std::uint64_t capBytes, const std::string& currentId);

  // A session's saved value under `key`; empty when none was saved.
  Result<std::string> GetState(const std::string& id, const std::string& key);
  // Saves `value` under `key` for the session (which must exist).
  Result<void> SetState(const std::string& id, const std::string& key, const std::string& value);

 private:
  struct State;
  explicit Sessions(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumaxo::store
