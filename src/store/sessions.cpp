/*
 * Keeps a store of recording sessions: one folder per session under a root, plus a SQLite database
 * holding each session's row and its key/value state. Open makes the root and database files
 * private, switches on WAL and foreign keys, and lays out the schema. The resulting object's State
 * holds the root, the connection, a mutex that every database-touching method takes, and the id of
 * the session Start began. Start, Finish and Count write a session's row. List brings rows in line
 * with folders before reporting. Delete removes a folder and its row in one IMMEDIATE transaction,
 * and Prune lists first and then deletes the oldest sessions the same way, one by one.
 */
#include "store/sessions.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "util/unique_fd.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

// Ten shifted left by 30 is 10 GiB, the upper bound StoreCapFor applies and the fallback when no
// file system can be queried.
constexpr std::uint64_t kMaxStoreCap = std::uint64_t{10} << 30;
// Another process holding the database's write lock (a second window
// starting a session) is waited for this long.
constexpr int kBusyTimeoutMs = 5000;

// The connection's last error message is appended, so prepare, bind and step errors all read
// "<what>: <sqlite message>".
Failure dbFailure(sqlite3* db, std::string_view what) {
  return Fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; its parameters are always bound, never spliced
// into the text.
class Statement {
 public:
  // A failed prepare leaves stmt_ null; Step then reports SQLITE_ERROR, and sqlite3_errmsg still
  // holds the prepare error for dbFailure.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Only the first failing bind is kept in bindRc_; later binds are skipped, so Step returns that
  // first error instead of running a half-bound statement.
  Statement& Bind(int index, std::string_view text) {
    if (stmt_ != nullptr && bindRc_ == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may be a temporary that dies
      // before Step.
      bindRc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int index, std::int64_t value) {
    if (stmt_ != nullptr && bindRc_ == SQLITE_OK) {
      bindRc_ = sqlite3_bind_int64(stmt_, index, value);
    }
    return *this;
  }
  // SQLite integers are signed 64-bit, so larger counts are clamped rather than wrapped: 2^64-1 is
  // stored as 2^63-1, not as -1.
  Statement& Bind(int index, std::uint64_t value) {
    return Bind(index, static_cast<std::int64_t>(std::min<std::uint64_t>(
                           value, std::numeric_limits<std::int64_t>::max())));
  }

  // SQLITE_ROW, SQLITE_DONE or the error.
  int Step() {
    // Step on a statement that failed to prepare never reaches sqlite3_step.
    if (stmt_ == nullptr) return SQLITE_ERROR;
    if (bindRc_ != SQLITE_OK) return bindRc_;
    return sqlite3_step(stmt_);
  }
  // Runs a statement that gives no rows.
  Result<void> Run(std::string_view what) {
    if (Step() != SQLITE_DONE) return dbFailure(db_, what);
    return Ok();
  }

  // Column readers are valid only after Step returned SQLITE_ROW.
  std::int64_t Integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that of
    // the UTF-8 text just returned; embedded NUL bytes are kept.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text != nullptr
               ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int bindRc_ = SQLITE_OK;
};

// Fixed statements only: nothing from outside goes through here.
Result<void> execFixed(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return dbFailure(db, what);
  return Ok();
}

// A write transaction, rolled back unless committed. IMMEDIATE takes the
// write lock at once, so that a second process cannot slip in between what
// a transaction reads and what it writes (the folders included).
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Leaving scope on any early return, including a failed Commit, rolls the write back.
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Result<void> Begin() {
    Result<void> begun = execFixed(db_, "BEGIN IMMEDIATE", "begin a transaction");
    // open_ is set only on success, so a failed BEGIN is never rolled back.
    open_ = begun.ok();
    return begun;
  }
  Result<void> Commit() {
    Result<void> done = execFixed(db_, "COMMIT", "commit");
    // A failed COMMIT leaves open_ true, and the destructor rolls back.
    if (done.ok()) open_ = false;
    return done;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

struct DbCloser {
  // Also handles the handle that sqlite3_open_v2 returns alongside an error.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Result<int> schemaVersion(sqlite3* db) {
  Statement read(db, "PRAGMA user_version");
  if (read.Step() != SQLITE_ROW) return dbFailure(db, "read the schema version");
  return Ok(static_cast<int>(read.Integer(0)));
}

// The state table's rows go with their session (foreign_keys is on).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  started INTEGER NOT NULL,
  ended INTEGER,
  records INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS state (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (session_id, key)
);
PRAGMA user_version = 1;
)sql";
static_assert(kSessionsSchemaVersion == 1, "kSchema sets the version it lays out");

// Runs only when Open read a version below kSessionsSchemaVersion.
Result<void> createSchema(sqlite3* db) {
  Transaction tx(db);
  if (Result<void> begun = tx.Begin(); !begun.ok()) return begun;
  // Another process may have made it while this one waited for the lock.
  const Result<int> version = schemaVersion(db);
  if (!version.ok()) return Fail(version);
  // A version already at 1 inside the transaction means another process laid out the tables, and
  // only the commit of the empty transaction remains.
  if (version.value == 0) {
    if (Result<void> made = execFixed(db, kSchema, "create the tables"); !made.ok()) return made;
  }
  return tx.Commit();
}

// Makes `path` and any missing folder above it 0700, and the last one 0700
// even when it was there (an older or hand-made folder may be open to all).
Result<void> makePrivateFolder(const std::string& path) {
  // For "/a/b" the parts are "/", "a" and "b", giving the prefixes "/", "/a" and "/a/b", each made
  // in turn.
  std::string prefix;
  for (const fs::path& part : fs::path(path)) {
    prefix = prefix.empty() ? part.string() : (fs::path(prefix) / part).string();
    // The errno test is reached only when mkdir fails; an existing prefix, even a file, is passed
    // over here and caught by the stat check when it is the last part.
    if (prefix == "/" || ::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Fail(util::ErrnoMessage("make the folder " + prefix, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(util::ErrnoMessage("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(path + " is not a folder");
  // Only the last folder is forced to 0700; parents that already existed keep their modes.
  if (::chmod(path.c_str(), 0700) != 0) return Fail(util::ErrnoMessage("chmod " + path, errno));
  return Ok();
}

// SQLite gives its journal files the database file's mode, so the database
// is made 0600 before SQLite first opens it.
Result<void> makePrivateFile(const std::string& path, bool create) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, so the mode change cannot
  // reach a file outside the root.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  util::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) {
    // The -wal and -shm files are opened with create false: a missing one is fine, and an existing
    // one is made 0600.
    if (!create && errno == ENOENT) return Ok();
    return Fail(util::ErrnoMessage("open " + path, errno));
  }
  if (::fchmod(fd.get(), 0600) != 0) return Fail(util::ErrnoMessage("chmod " + path, errno));
  return Ok();
}

// The start time a session id carries, in ms; -1 when it carries none.
std::int64_t startedFromId(std::string_view id) {
  std::tm tm{};
  // Only the yyyymmdd-hhmmss head is parsed; the pid and attempt suffix are ignored.
  const std::string head(id.substr(0, 15));
  if (std::sscanf(head.c_str(), "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching the gmtime_r that idFor uses to write them, so an id
  // written and parsed again gives back its second.
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

std::string idFor(std::int64_t nowMs, int attempt) {
  // Milliseconds are dropped: two starts in the same second share a head and differ only by
  // attempt.
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char id[64];
  const std::size_t n = std::strftime(id, sizeof id, "%Y%m%d-%H%M%S", &tm);
  std::string out(id, n);
  out += "-" + std::to_string(::getpid());
  // The first attempt has no suffix; the third gives "<head>-<pid>-3".
  if (attempt > 1) out += "-" + std::to_string(attempt);
  return out;
}

// What the files under `folder` take, by their sizes.
std::uint64_t folderBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  // An iteration error stops the walk, and the total found so far is returned.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    // symlink_status keeps links from being followed; only regular files count, and a file whose
    // size cannot be read is skipped.
    if (it->symlink_status(sizeError).type() != fs::file_type::regular) continue;
    const std::uintmax_t size = it->file_size(sizeError);
    if (!sizeError) total += size;
  }
  return total;
}

// A file by its device and inode: an opened session's segment files are
// links to the stored session's, one file in two folders.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

// The files under `folder` with their sizes, each once.
std::map<FileKey, std::uint64_t> folderFiles(const fs::path& folder) {
  std::map<FileKey, std::uint64_t> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat gives the device and inode, so two names of one file in the folder also count once.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}] =
        static_cast<std::uint64_t>(st.st_size);
  }
  return files;
}

// The session folders in `root` by name (symbolic links are not followed:
// what is deleted is always inside the root).
Result<std::set<std::string>> sessionFolders(const std::string& root) {
  std::set<std::string> names;
  std::error_code ec;
  // A folder that cannot be read fails outright, which ListLocked relies on.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    // A symlink, or an entry whose type cannot be read, is never a session folder, even with a
    // session-shaped name.
    if (it->symlink_status(typeError).type() == fs::file_type::directory && IsSessionId(name)) {
      names.insert(name);
    }
  }
  if (ec) return Fail("read the folder " + root + ": " + ec.message());
  return Ok(std::move(names));
}

bool rowExists(sqlite3* db, const std::string& id) {
  Statement find(db, "SELECT 1 FROM sessions WHERE id = ?1");
  // Any step error counts as "no row".
  return find.Bind(1, id).Step() == SQLITE_ROW;
}

Failure noSession(const std::string& id) { return Fail("no session " + id); }

Failure notOpen() { return Fail("the session store is not open"); }

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct Sessions::State {
  // Serialises every method that uses db, since one connection is shared by all threads.
  std::mutex mu;
  std::string root;
  Db db;
  // The session this object started and has not finished.
  std::string current;

  // An empty currentId never matches; current is set by Start and cleared by Finish.
  bool IsCurrent(const std::string& id, const std::string& currentId) const {
    return id == current || (!currentId.empty() && id == currentId);
  }

  Result<std::vector<SessionInfo>> ListLocked() {
    sqlite3* handle = db.get();
    Transaction tx(handle);
    // The write lock is taken before the folders are read, so another process cannot add or drop a
    // session between the folder scan and the row updates.
    if (Result<void> begun = tx.Begin(); !begun.ok()) return Fail(begun);
    // Read the folders first: a root that cannot be read must not look empty
    // and drop every row.
    Result<std::set<std::string>> folders = sessionFolders(root);
    if (!folders.ok()) return Fail(folders);

    // Keyed by id, so each row is matched to its folder name by a lookup.
    std::map<std::string, SessionInfo> rows;
    {
      Statement read(handle, "SELECT id, name, started, ended, records, bytes FROM sessions");
      int rc = SQLITE_ROW;
      while ((rc = read.Step()) == SQLITE_ROW) {
        SessionInfo info;
        info.id = read.Text(0);
        info.name = read.Text(1);
        info.started = read.Integer(2);
        // A NULL ended, a session not finished, is reported as 0.
        info.ended = read.IsNull(3) ? 0 : read.Integer(3);
        info.records = static_cast<std::uint64_t>(read.Integer(4));
        rows.emplace(info.id, std::move(info));
      }
      if (rc != SQLITE_DONE) return dbFailure(handle, "read the sessions");
    }

    for (auto it = rows.begin(); it != rows.end();) {
      if (folders.value.count(it->first) != 0) {
        ++it;
        continue;
      }
      // With foreign_keys on, the session's state rows are deleted too.
      Statement drop(handle, "DELETE FROM sessions WHERE id = ?1");
      if (Result<void> r = drop.Bind(1, it->first).Run("drop a session"); !r.ok()) return Fail(r);
      it = rows.erase(it);
    }
    for (const std::string& name : folders.value) {
      if (rows.count(name) != 0) continue;
      SessionInfo info;
      info.id = name;
      // The folder passed IsSessionId, so its head is six digit fields; the adopted row keeps the
      // default name "" and records 0.
      info.started = startedFromId(name);
      Statement adopt(handle, "INSERT INTO sessions (id, started) VALUES (?1, ?2)");
      Result<void> r = adopt.Bind(1, name).Bind(2, info.started).Run("list a session");
      if (!r.ok()) return Fail(r);
      rows.emplace(name, std::move(info));
    }
    if (Result<void> done = tx.Commit(); !done.ok()) return Fail(done);

    std::vector<SessionInfo> out;
    out.reserve(rows.size());
    // The folder and the byte count are filled after the commit; bytes are taken from disk, not
    // from the row, and a file linked into two sessions counts in both.
    for (auto& [id, info] : rows) {
      info.folder = (fs::path(root) / id).string();
      info.bytes = folderBytes(info.folder);
      out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
      // Newest first; sessions started in the same millisecond are ordered by id, descending.
      return a.started != b.started ? a.started > b.started : a.id > b.id;
    });
    return Ok(std::move(out));
  }

  Result<void> DeleteLocked(const std::string& id, const std::string& currentId) {
    // Checked first, so "../x" or "a/b" can never become a path under root.
    if (!IsSessionId(id)) return Fail("not a session: \"" + id + "\"");
    if (IsCurrent(id, currentId)) {
      return Fail("the session " + id + " is being recorded and cannot be deleted");
    }
    sqlite3* handle = db.get();
    Transaction tx(handle);
    if (Result<void> begun = tx.Begin(); !begun.ok()) return begun;
    const fs::path folder = fs::path(root) / id;
    std::error_code ec;
    // symlink_status does not follow a link; a session-named link is itself removed by remove_all,
    // not its target.
    const bool hasFolder = fs::symlink_status(folder, ec).type() != fs::file_type::not_found;
    if (!hasFolder && !rowExists(handle, id)) return noSession(id);
    if (hasFolder) {
      // The folder goes before the row; if its removal fails, the transaction rolls back and the
      // row stays. A row left without a folder is dropped by the next List.
      fs::remove_all(folder, ec);
      if (ec) return Fail("delete " + folder.string() + ": " + ec.message());
    }
    Statement drop(handle, "DELETE FROM sessions WHERE id = ?1");
    if (Result<void> r = drop.Bind(1, id).Run("delete the session " + id); !r.ok()) return r;
    return tx.Commit();
  }
};

std::string SessionsRootFor(std::string_view xdgStateHome, std::string_view home) {
  // The base directory specification counts a relative path as unset.
  if (!xdgStateHome.empty() && fs::path(xdgStateHome).is_absolute()) {
    // ("/x/state", any home) gives "/x/state/lumaxo/sessions".
    return (fs::path(xdgStateHome) / "lumaxo" / "sessions").string();
  }
  if (!home.empty()) return (fs::path(home) / ".local" / "state" / "lumaxo" / "sessions").string();
  // An empty root makes Open fail with its HOME message.
  return {};
}

std::string DefaultSessionsRoot() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    // An unset variable becomes empty, which SessionsRootFor treats like an unset one.
    return std::string_view(value != nullptr ? value : "");
  };
  return SessionsRootFor(variable("XDG_STATE_HOME"), variable("HOME"));
}

std::uint64_t StoreCapFor(std::uint64_t freeBytes) {
  // 50 GiB free gives a cap of 5 GiB; 200 GiB free gives 20 GiB, capped to 10 GiB.
  return std::min(kMaxStoreCap, freeBytes / 10);
}

std::uint64_t DefaultStoreCap(const std::string& root) {
  // Before the first session the root may not exist yet: its nearest
  // existing folder is on the same file system.
  for (fs::path at(root); !at.empty(); at = at.parent_path()) {
    struct statvfs fsInfo {};
    if (::statvfs(at.c_str(), &fsInfo) == 0) {
      // f_bavail is the space free to unprivileged users, in blocks of f_frsize bytes.
      return StoreCapFor(static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize);
    }
    // "/" is its own parent, which ends the walk; a relative path ends when its parent is empty.
    if (at == at.parent_path()) break;
  }
  return kMaxStoreCap;
}

bool IsSessionId(std::string_view id) {
  // yyyymmdd-hhmmss-pid, then maybe -n
  if (id.size() < 17 || id[8] != '-' || id[15] != '-') return false;
  if (!allDigits(id.substr(0, 8)) || !allDigits(id.substr(9, 6))) return false;
  std::string_view rest = id.substr(16);
  const std::size_t dash = rest.find('-');
  const std::string_view pid = rest.substr(0, dash);
  // Up to 10 digits of pid, the length of a 32-bit pid_t at most.
  if (pid.empty() || pid.size() > 10 || !allDigits(pid)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view attempt = rest.substr(dash + 1);
  // An attempt suffix has up to 4 digits, enough for Start's 1000 attempts.
  return !attempt.empty() && attempt.size() <= 4 && allDigits(attempt);
}

Sessions::Sessions() = default;
Sessions::Sessions(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sessions::Sessions(Sessions&&) noexcept = default;
Sessions& Sessions::operator=(Sessions&&) noexcept = default;
Sessions::~Sessions() = default;

Result<Sessions> Sessions::Open(const std::string& root) {
  // An empty root comes from SessionsRootFor when HOME is unset as well.
  if (root.empty()) return Fail("no folder for the stored sessions: HOME is not set");
  if (Result<void> made = makePrivateFolder(root); !made.ok()) return Fail(made);
  const std::string path = (fs::path(root) / kSessionsDatabase).string();
  // The database file is created before any journal check, so SQLite never creates it with the
  // process's default mode.
  if (Result<void> made = makePrivateFile(path, true); !made.ok()) return Fail(made);
  for (const char* journal : {"-wal", "-shm"}) {
    if (Result<void> kept = makePrivateFile(path + journal, false); !kept.ok()) return Fail(kept);
  }

  sqlite3* opened = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned at once: sqlite3_open_v2 may return a handle even when it fails, and that handle must
  // still be closed.
  Db db(opened);
  if (rc != SQLITE_OK) {
    // When there is no handle, only the code's own text can describe the failure.
    return Fail("open " + path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  // Set before the first read, so a schema write by another process is waited for rather than
  // failed on.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  const Result<int> version = schemaVersion(db.get());
  if (!version.ok()) return Fail(path + ": " + version.error);
  // Refused before WAL or the schema are touched, so a newer program's database is left unchanged.
  if (version.value > kSessionsSchemaVersion) {
    return Fail(path + " has schema version " + std::to_string(version.value) +
                ", newer than this program's " + std::to_string(kSessionsSchemaVersion) +
                ": it was written by a newer Lumaxo");
  }
  {
    // WAL: a progress count each second is a small append, not a rewrite and
    // a sync; NORMAL syncs at checkpoints only, which WAL keeps consistent.
    Statement wal(db.get(), "PRAGMA journal_mode = WAL");
    if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal") {
      return Fail(path + ": the write-ahead journal cannot be used: " + sqlite3_errmsg(db.get()));
    }
  }
  // Both settings hold per connection, so they are set on every open.
  if (Result<void> set = execFixed(
          db.get(), "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON", "set up the database");
      !set.ok()) {
    return Fail(path + ": " + set.error);
  }
  // Version 0 is a new or empty database; createSchema checks again under the write lock.
  if (version.value < kSessionsSchemaVersion) {
    if (Result<void> made = createSchema(db.get()); !made.ok())
      return Fail(path + ": " + made.error);
  }

  auto state = std::make_unique<State>();
  state->root = root;
  state->db = std::move(db);
  return Ok(Sessions(std::move(state)));
}

const std::string& Sessions::Root() const {
  static const std::string kNone;
  // A store that was never opened, or was moved from, reports an empty root.
  return state_ ? state_->root : kNone;
}

Result<SessionInfo> Sessions::Start(std::int64_t nowMs) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  sqlite3* db = state_->db.get();
  Transaction tx(db);
  // The write lock is held across picking an id and inserting its row, so two processes cannot
  // claim the same id.
  if (Result<void> begun = tx.Begin(); !begun.ok()) return Fail(begun);

  // A second session of this process in the same second gets -2, -3...
  SessionInfo info;
  for (int attempt = 1; info.id.empty(); ++attempt) {
    if (attempt > 1000) return Fail("no free session name in " + state_->root);
    const std::string id = idFor(nowMs, attempt);
    // An id that has a row or a folder is skipped; after 1000 attempts the start fails.
    if (rowExists(db, id)) continue;
    const std::string folder = (fs::path(state_->root) / id).string();
    // The create acts as the claim: EEXIST means another process or an earlier session has the
    // name.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(util::ErrnoMessage("make the folder " + folder, errno));
    }
    info.id = id;
    info.folder = folder;
  }
  info.started = nowMs;

  Result<void> stored = [&]() -> Result<void> {
    // mkdir's mode is reduced by the umask, so chmod sets exactly 0700.
    if (::chmod(info.folder.c_str(), 0700) != 0) {
      return Fail(util::ErrnoMessage("chmod " + info.folder, errno));
    }
    Statement insert(db, "INSERT INTO sessions (id, started) VALUES (?1, ?2)");
    if (Result<void> r = insert.Bind(1, info.id).Bind(2, nowMs).Run("add the session"); !r.ok()) {
      return r;
    }
    return tx.Commit();
  }();
  if (!stored.ok()) {
    ::rmdir(info.folder.c_str());
    return Fail(stored);
  }
  // From now on Delete and Prune refuse this id until Finish clears it.
  state_->current = info.id;
  return Ok(std::move(info));
}

Result<void> Sessions::Finish(const std::string& id, std::int64_t endedMs, std::uint64_t records,
                              std::uint64_t bytes) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  sqlite3* db = state_->db.get();
  Statement update(db, "UPDATE sessions SET ended = ?2, records = ?3, bytes = ?4 WHERE id = ?1");
  Result<void> r =
      update.Bind(1, id).Bind(2, endedMs).Bind(3, records).Bind(4, bytes).Run("finish " + id);
  if (!r.ok()) return r;
  // sqlite3_changes tells "no such row" apart from a statement that ran without error.
  if (sqlite3_changes(db) == 0) return noSession(id);
  // Finishing another session leaves the current one as it is.
  if (state_->current == id) state_->current.clear();
  return Ok();
}

Result<void> Sessions::Count(const std::string& id, std::uint64_t records, std::uint64_t bytes) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  sqlite3* db = state_->db.get();
  // A single statement runs in its own implicit transaction; with WAL and synchronous NORMAL it is
  // an append without a sync.
  Statement update(db, "UPDATE sessions SET records = ?2, bytes = ?3 WHERE id = ?1");
  Result<void> r = update.Bind(1, id).Bind(2, records).Bind(3, bytes).Run("count " + id);
  if (!r.ok()) return r;
  if (sqlite3_changes(db) == 0) return noSession(id);
  return Ok();
}

Result<std::vector<SessionInfo>> Sessions::List() {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  return state_->ListLocked();
}

Result<void> Sessions::Delete(const std::string& id, const std::string& currentId) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  return state_->DeleteLocked(id, currentId);
}

Result<std::vector<std::string>> Sessions::Prune(std::uint64_t capBytes,
                                                 const std::string& currentId) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  Result<std::vector<SessionInfo>> listed = state_->ListLocked();
  if (!listed.ok()) return Fail(listed);
  // What the store takes on disk counts a file linked into two sessions
  // once, and deleting a session frees only the files no other one links.
  std::map<std::string, std::map<FileKey, std::uint64_t>> filesOf;
  std::map<FileKey, int> sessionsOf;
  std::uint64_t total = 0;
  for (const SessionInfo& s : listed.value) {
    // Every file of every session is read before any deletion, so counts stay right as folders go.
    auto& files = filesOf[s.id] = folderFiles(s.folder);
    for (const auto& [key, size] : files) {
      // A file counts toward total only the first time it is met: a 1 GiB file linked into two
      // sessions adds 1 GiB.
      if (sessionsOf[key]++ == 0) total += size;
    }
  }
  std::vector<std::string> removed;
  // Walking the newest-first list backwards deletes the oldest first. With sessions of 3, 2 and 1
  // GiB, oldest first, and a cap of 4 GiB, the 3 GiB one goes and 3 GiB remain, so the loop stops.
  for (auto it = listed.value.rbegin(); it != listed.value.rend() && total > capBytes; ++it) {
    if (state_->IsCurrent(it->id, currentId)) continue;
    // Each deletion commits on its own; on failure the sessions already deleted stay deleted and
    // are named in the error.
    if (Result<void> r = state_->DeleteLocked(it->id, currentId); !r.ok()) {
      std::string error = r.error;
      for (std::size_t i = 0; i < removed.size(); ++i) {
        error += (i == 0 ? "; deleted before it: " : ", ") + removed[i];
      }
      return Fail(error);
    }
    for (const auto& [key, size] : filesOf[it->id]) {
      // Only a file whose last linking session is gone frees space: a file shared with a newer
      // session leaves total unchanged.
      if (--sessionsOf[key] == 0) total -= size;
    }
    removed.push_back(it->id);
  }
  return Ok(std::move(removed));
}

Result<std::string> Sessions::GetState(const std::string& id, const std::string& key) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  sqlite3* db = state_->db.get();
  Statement read(db, "SELECT value FROM state WHERE session_id = ?1 AND key = ?2");
  const int rc = read.Bind(1, id).Bind(2, key).Step();
  if (rc == SQLITE_ROW) return Ok(read.Text(0));
  // A key never saved and a key saved as "" both give an empty string.
  if (rc == SQLITE_DONE) return Ok(std::string());
  return dbFailure(db, "read " + key + " of " + id);
}

Result<void> Sessions::SetState(const std::string& id, const std::string& key,
                                const std::string& value) {
  if (!state_) return notOpen();
  std::lock_guard lock(state_->mu);
  sqlite3* db = state_->db.get();
  Statement write(db,
                  "INSERT INTO state (session_id, key, value) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (session_id, key) DO UPDATE SET value = excluded.value");
  const int rc = write.Bind(1, id).Bind(2, key).Bind(3, value).Step();
  if (rc == SQLITE_DONE) return Ok();
  // The foreign key on session_id turns a write for an unknown session into "no session".
  if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_FOREIGNKEY) return noSession(id);
  return dbFailure(db, "save " + key + " of " + id);
}

}  // namespace lumaxo::store
