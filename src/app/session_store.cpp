// The session store's place in the program: where sessions live, when one
// begins and ends, what the user is told when storing pauses.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "events/event_sink.h"
#include "json/json.h"
#include "json/object_writer.h"
#include "logger/logger.h"
#include "store/batch_summary.h"
#include "store/session_history.h"
#include "store/session_index.h"
#include "store/session_open.h"
#include "store/session_reader.h"
#include "store/sessions.h"

namespace lumaxo::app {
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A setting from the environment first (STORE=off lumaxo), else the file.
std::string setting(const char* name, const std::string& fromFile) {
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? std::string(env) : fromFile;
}

bool isOff(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "off" || value == "false" || value == "no" || value == "0";
}

}  // namespace

App::App() = default;

App::~App() {
  // The last batches are written and the session's end is noted before the
  // list of sessions goes.
  history_.reset();
}

void App::startStore() {
  const config::Loaded& cfg = config::GetAppConfig();
  if (isOff(setting("STORE", cfg.value.Store))) {
    logger::Info("records are kept in memory only (STORE is off)");
    return;
  }
  history_ = std::make_unique<store::SessionHistory>(
      [this] { return startSession(); },
      [this](const store::WriterNotice& notice) { storeNotice(notice); },
      [this](const std::string& folder, std::uint64_t records) { endSession(folder, records); },
      [this](std::uint64_t records) {
        std::lock_guard lock(storeMutex_);
        if (sessions_ != nullptr && !sessionId_.empty()) {
          // The bytes are counted from the files when the list is read.
          (void)sessions_->Count(sessionId_, records, 0);
        }
      });
}

Result<store::Sessions*> App::openSessions() {
  if (sessions_ == nullptr) {
    const std::string root = store::DefaultSessionsRoot();
    if (root.empty()) return Fail("no folder for sessions (HOME is not set)");
    Result<store::Sessions> opened = store::Sessions::Open(root);
    if (!opened.ok()) return Fail(opened);
    sessions_ = std::make_unique<store::Sessions>(std::move(opened.value));
  }
  return Ok(sessions_.get());
}

Result<std::string> App::startSession() {
  std::lock_guard lock(storeMutex_);
  if (Result<store::Sessions*> opened = openSessions(); !opened.ok()) return Fail(opened);
  Result<store::SessionInfo> started = sessions_->Start(nowMs());
  if (!started.ok()) return Fail(started);
  sessionId_ = started.value.id;
  logger::Info("records are stored in ", started.value.folder);
  // The oldest sessions go when the store is over its cap; never this one.
  const config::Loaded& cfg = config::GetAppConfig();
  // 0 for no cap given or one not read.
  std::uint64_t cap = config::ParseByteSize(setting("STORE_CAP", cfg.value.StoreCap)).value_or(0);
  if (cap == 0) cap = store::DefaultStoreCap(sessions_->Root());
  loads.Push([this, cap, id = sessionId_] {
    std::lock_guard lock(storeMutex_);
    const Result<std::vector<std::string>> pruned = sessions_->Prune(cap, id);
    if (!pruned.ok()) {
      logger::Error("sessions not pruned: ", pruned.error);
      return;
    }
    for (const std::string& gone : pruned.value) {
      logger::Info("session ", gone, " deleted: the store is over its cap of ", std::to_string(cap),
                   " bytes");
    }
  });
  return Ok(started.value.folder);
}

void App::endSession(const std::string& folder, std::uint64_t records) {
  std::lock_guard lock(storeMutex_);
  if (sessions_ == nullptr) return;
  // Named by its folder: an opened session is made while the session it
  // ends is still the current one.
  const std::string id = std::filesystem::path(folder).filename().string();
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec)) bytes += e.file_size(ec);
  }
  if (Result<void> done = sessions_->Finish(id, nowMs(), records, bytes); !done.ok()) {
    logger::Error("session ", id, " not finished: ", done.error);
  }
  if (sessionId_ == id) sessionId_.clear();
}

Result<std::string> App::ListSessions() {
  std::lock_guard lock(storeMutex_);
  if (Result<store::Sessions*> opened = openSessions(); !opened.ok()) return Fail(opened);
  const Result<std::vector<store::SessionInfo>> list = sessions_->List();
  if (!list.ok()) return Fail(list);
  std::string out = "[";
  for (const store::SessionInfo& s : list.value) {
    if (out.size() > 1) out += ',';
    json::ObjectWriter(out)
        .String("id", s.id)
        .String("name", s.name)
        .Number("started", static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.started)))
        .Number("ended", static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.ended)))
        .Number("records", s.records)
        .Number("bytes", s.bytes)
        .Bool("current", s.id == sessionId_)
        .End();
  }
  return Ok(out + "]");
}

namespace {

std::string openedReply(std::uint64_t batches, const std::vector<std::string>& skipped) {
  std::string out = "{\"batches\":" + std::to_string(batches) + ",\"skipped\":[";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, skipped[i]);
  }
  return out + "]}";
}

}  // namespace

Result<std::string> App::OpenSession(const std::string& id) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return Fail("the window is not ready yet");
  std::string folder;
  {
    std::lock_guard lock(storeMutex_);
    if (Result<store::Sessions*> opened = openSessions(); !opened.ok()) return Fail(opened);
    if (id == sessionId_) return Fail("that session is the one shown");
    const Result<std::vector<store::SessionInfo>> list = sessions_->List();
    if (!list.ok()) return Fail(list);
    for (const store::SessionInfo& s : list.value) {
      if (s.id == id) folder = s.folder;
    }
  }
  if (folder.empty()) return Fail("no stored session " + id);
  if (history_ == nullptr) return showStoredSession(*shell, id, folder);
  std::lock_guard opening(openingMutex_);

  // The new current session's folder, beginning with links to the stored
  // session's files: nothing of its records is read or copied.
  store::SessionInfo next;
  {
    std::lock_guard lock(storeMutex_);
    Result<store::SessionInfo> started = sessions_->Start(nowMs());
    if (!started.ok()) return Fail(started);
    next = std::move(started.value);
  }
  Result<store::LinkedSession> linked = store::LinkSession(folder, next.folder);
  if (!linked.ok()) {
    std::lock_guard lock(storeMutex_);
    (void)sessions_->Finish(next.id, nowMs(), 0, 0);
    if (Result<void> gone = sessions_->Delete(next.id, sessionId_); !gone.ok()) {
      logger::Error("session ", next.id, " not deleted: ", gone.error);
    }
    return Fail(linked);
  }
  store::LinkedSession& session = linked.value;
  const std::uint64_t batches = session.continued.lastNumber;
  logger::Info("opening session ", id, " as ", next.id, ": ", std::to_string(batches), " batches, ",
               std::to_string(session.records), " records");
  for (const std::string& name : session.copied) {
    logger::Info("session ", id, ": ", name, " copied (it could not be linked)");
  }
  // What the page is told is what of the records could not be read; the
  // index's own troubles cost only time, and go to the log alone.
  std::vector<std::string> skipped;
  for (std::string& why : session.skipped) {
    logger::Error("session ", id, ": ", why);
    if (why.find(store::kIndexFileName) == std::string::npos) skipped.push_back(std::move(why));
  }
  auto index = std::make_shared<OpenedIndex>();
  index->summaries.resize(batches);
  for (store::IndexEntry& e : session.entries) {
    index->summaries[e.Number() - 1] = std::move(e.summary);
  }

  history_->BeginNext(next.folder, session.continued, session.records);
  // The page starts empty, as after Reset; the reset's end of the current
  // session begins the new one.
  shell->Emit(events::kResetLogData, "[]");
  const auto [current, currentFolder] = history_->Current();
  if (currentFolder != next.folder) {
    return Fail("a reset came while session " + id + " was being opened");
  }
  {
    std::lock_guard lock(storeMutex_);
    sessionId_ = next.id;
    if (Result<void> noted = sessions_->SetState(next.id, "openedFrom", id); !noted.ok()) {
      logger::Error("session ", next.id, ": ", noted.error);
    }
    if (Result<void> counted = sessions_->Count(next.id, session.records, 0); !counted.ok()) {
      logger::Error("session ", next.id, ": ", counted.error);
    }
  }
  index->session = current;
  {
    std::lock_guard lock(openedMutex_);
    opened_ = std::move(index);
  }
  std::string event = "[";
  json::ObjectWriter(event).Number("batches", batches).End();
  shell->Emit(events::kSessionOpened, event + "]");
  return Ok(openedReply(batches, skipped));
}

Result<std::string> App::showStoredSession(shell::Shell& shell, const std::string& id,
                                           const std::string& folder) {
  const Result<store::SessionScan> scan = store::ScanSession(folder);
  if (!scan.ok()) return Fail(scan);
  logger::Info("opening session ", id, ": ", std::to_string(scan.value.batches.size()), " batches");
  // The page starts empty, as after Reset.
  shell.Emit(events::kResetLogData, "[]");
  std::vector<std::string> skipped = scan.value.skipped;
  std::uint64_t shown = 0;
  for (const store::StoredBatch& b : scan.value.batches) {
    Result<std::string> bytes = store::ReadStoredBatch(folder, b);
    if (!bytes.ok()) {
      skipped.push_back(bytes.error);
      continue;
    }
    shell.EmitStoredBatch(
        std::span(reinterpret_cast<const unsigned char*>(bytes.value.data()), bytes.value.size()));
    ++shown;
  }
  for (const std::string& why : skipped) logger::Error("session ", id, ": ", why);
  return Ok(openedReply(shown, skipped));
}

Result<std::string> App::SessionIndex(std::uint64_t from, std::uint64_t count) {
  if (history_ == nullptr) return Fail("records are not stored (STORE is off)");
  const auto [session, folder] = history_->Current();
  std::shared_ptr<const OpenedIndex> opened;
  {
    std::lock_guard lock(openedMutex_);
    if (opened_ != nullptr && opened_->session == session) opened = opened_;
  }
  const std::uint64_t end = from + count;
  std::string out = "[";
  auto add = [&](std::string_view summary) {
    if (summary.empty()) return;
    if (out.size() > 1) out += ',';
    out += summary;
  };
  std::uint64_t n = from;
  if (opened != nullptr) {
    for (; n < end && n <= opened->summaries.size(); ++n) add(opened->summaries[n - 1]);
  }
  // Batches kept since: the session's index has them once they are written;
  // one it lacks (still queued for the disk, or its entry not written) is
  // summarized from the batch itself, so that the page is told of every
  // batch it was handed (a page loaded again after its web process died
  // reads them all this way).
  if (n < end && !folder.empty()) {
    const Result<store::SessionIndex> index = store::ReadIndex(folder);
    if (!index.ok()) return Fail(index);
    const auto& entries = index.value.entries;
    auto it = std::lower_bound(
        entries.begin(), entries.end(), n,
        [](const store::IndexEntry& e, std::uint64_t k) { return e.Number() < k; });
    const std::uint64_t last = std::min(end - 1, history_->LastKept());
    std::uint64_t unread = 0;
    std::string firstWhy;
    for (; n <= last; ++n) {
      while (it != entries.end() && it->Number() < n) ++it;
      if (it != entries.end() && it->Number() == n) {
        add(it->summary);
        continue;
      }
      const Result<events::KeptCopy> batch = history_->Read(n);
      if (batch.ok() && batch.value.session != session) break;
      Result<std::string> summary = Fail(batch.ok() ? std::string() : batch.error);
      if (batch.ok()) {
        const std::string& bytes = batch.value.bytes;
        summary = store::SummarizeBatch(
            {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, n);
      }
      if (summary.ok()) {
        add(summary.value);
      } else if (unread++ == 0) {
        firstWhy = summary.error;
      }
    }
    if (unread > 0) {
      logger::Error(std::to_string(unread), " record batch(es) of the session could not be read (",
                    firstWhy, ")");
    }
  }
  return Ok(out + "]");
}

Result<void> App::DeleteSession(const std::string& id) {
  std::lock_guard lock(storeMutex_);
  if (Result<store::Sessions*> opened = openSessions(); !opened.ok()) return Fail(opened);
  return sessions_->Delete(id, sessionId_);
}

Result<std::string> App::FetchBatches(const std::vector<std::uint64_t>& numbers) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return Fail("the window is not ready yet");
  // What became of each batch, told from the shell's threads.
  struct Fetch {
    std::mutex mu;
    std::condition_variable settled;
    std::size_t pending = 0;
    std::vector<char> handed;
  };
  auto fetch = std::make_shared<Fetch>();
  fetch->handed.assign(numbers.size(), 0);
  // The numbers are the session's the page asked in: once a reset has ended
  // it, they name other batches, and the rest are missing.
  const std::uint64_t session = history_ != nullptr ? history_->Session() : 0;
  std::size_t unread = 0;
  std::string firstWhy;
  for (std::size_t i = 0; i < numbers.size() && history_ != nullptr; ++i) {
    // One at a time: the shell copies each into shared memory before the
    // next is read, so a call holds one batch in memory, not 64.
    const Result<events::KeptCopy> batch = history_->Read(numbers[i]);
    if (batch.ok() && batch.value.session != session) break;
    if (!batch.ok()) {
      if (unread++ == 0) firstWhy = batch.error;
      continue;
    }
    {
      std::lock_guard lock(fetch->mu);
      ++fetch->pending;
    }
    const std::string& bytes = batch.value.bytes;
    shell->SendBatchAgain(
        {numbers[i], batch.value.session,
         std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())},
        [fetch, i](bool handed) {
          {
            std::lock_guard lock(fetch->mu);
            fetch->handed[i] = handed ? 1 : 0;
            --fetch->pending;
          }
          fetch->settled.notify_all();
        });
  }
  if (unread > 0) {
    logger::Error(std::to_string(unread),
                  " record batch(es) the page asked for again could not be read (", firstWhy, ")");
  }
  std::unique_lock lock(fetch->mu);
  fetch->settled.wait(lock, [&] { return fetch->pending == 0; });
  std::uint64_t sent = 0;
  std::string missing;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (fetch->handed[i] != 0) {
      ++sent;
    } else {
      missing += (missing.empty() ? "" : ",") + std::to_string(numbers[i]);
    }
  }
  return Ok("{\"sent\":" + std::to_string(sent) + ",\"missing\":[" + missing + "]}");
}

std::string App::StoreSettings() {
  const config::Loaded& cfg = config::GetAppConfig();
  const std::string text = setting("PAGE_MEMORY", cfg.value.PageMemory);
  std::optional<std::uint64_t> pageMemory = config::ParseByteSize(text);
  if (!pageMemory) {
    if (!text.empty()) {
      logger::Error("PAGE_MEMORY=", text, " is no size in bytes; the page holds ",
                    std::to_string(config::kDefaultPageMemory), " bytes of records");
    }
    pageMemory = config::kDefaultPageMemory;
  }
  std::string out;
  json::ObjectWriter(out)
      .Bool("stored", history_ != nullptr)
      .Number("pageMemory", *pageMemory)
      .End();
  return out;
}

void App::storeNotice(const store::WriterNotice& notice) {
  if (notice.paused) {
    logger::Error("storing records paused: ", notice.why);
  } else {
    logger::Info("storing records resumed; ", std::to_string(notice.unstored),
                 " batches were not stored meanwhile");
  }
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;
  std::string args = "[";
  json::ObjectWriter(args)
      .Bool("paused", notice.paused)
      .String("why", notice.why)
      .Number("unstored", notice.unstored)
      .End();
  shell->Emit("storeNotice", args + "]");
}

}  // namespace lumaxo::app
