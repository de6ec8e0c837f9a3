// The application object: the one instance whose operations the page calls
// over the bridge and the File menu drives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "shell/shell.h"
#include "util/result.h"
#include "util/work_queue.h"

namespace lumaxo::store {
class Sessions;
class SessionHistory;
struct WriterNotice;
struct BatchQuery;
}  // namespace lumaxo::store

namespace lumaxo::app {

// Batch numbers one App.FetchBatches call may ask for.
inline constexpr std::size_t kMaxFetchedBatches = 64;
// Summaries one App.SessionIndex call may ask for.
inline constexpr std::uint64_t kMaxIndexedBatches = 2000;
// Batch numbers one App.MatchBatches call may search: about 65 MB of
// batches of 600 records, a fraction of a second's search.
inline constexpr std::size_t kMaxMatchedBatches = 1024;

class App : public shell::BoundObject {
 public:
  // Shell context, published once by startup.
  std::atomic<shell::Shell*> ctx{nullptr};
  // False until Login succeeds; never set back.
  std::atomic<bool> loginResult{false};

  void startup(shell::Shell* context);

  // Bridge operations.
  bool Login(const std::string& id, const std::string& password);
  // Starts the receiver and keeps the calling thread for as long as it runs.
  // Once per process: a call while it runs (a second sign-in) returns at once.
  void RunDebugger();
  void SaveLogData(const std::string& jobId, const model::Batch& records);
  void SaveAllLogData(const std::map<std::string, model::Batch>& jobs);
  // "Save Shown As": what a filter shows, written as SaveAllLogData writes
  // (one file per job in a folder the user picks), under a dialog of its own.
  void SaveShownLogData(const std::map<std::string, model::Batch>& jobs);
  // The stored sessions, newest first, as a JSON list of {id, name, started,
  // ended, records, bytes, current} (times in ms since the epoch, ended 0
  // for a session that is running or did not end cleanly).
  Result<std::string> ListSessions();
  // Shows a stored session in place of what the page shows. With the store
  // on: as Reset, then a new current session begins whose batches 1 to N
  // are the stored session's (its files linked, not copied), and the page
  // gets the event sessionOpened {"batches": N} and reads them with
  // SessionIndex and FetchBatches; the records go on into that session,
  // numbered from N + 1. Without the store: Reset, then the page is handed
  // the stored batches. Returns {"batches": N, "skipped": [why...]}, the
  // skipped being what of the stored session could not be read.
  Result<std::string> OpenSession(const std::string& id);
  // The summaries (store/batch_summary.h) of the current session's batches
  // numbered from `from` to from + count - 1 (count at most
  // kMaxIndexedBatches), as a JSON array of objects in number order. A
  // batch the index does not know yet is summarized from its bytes; one
  // that cannot be read (never stored, or lost) is left out.
  Result<std::string> SessionIndex(std::uint64_t from, std::uint64_t count);
  // Deletes a stored session that is not the current one.
  Result<void> DeleteSession(const std::string& id);
  // Hands the page again the batches of the current session it asks for by
  // number (it dropped them to save memory), in the order asked, flagged
  // "again", through the same way as new batches; returns once the page has
  // been handed each (delivered, or refused by it):
  // {"sent": N, "missing": [every number asked for and not handed over: not
  // kept, not stored, unreadable, or of a session a reset has ended]}.
  // Without the store every number is missing.
  Result<std::string> FetchBatches(const std::vector<std::uint64_t>& numbers);
  // Which records of the current session's batches `numbers` a plain search
  // shows (store/batch_match.h), so that the page fetches only those:
  // {"hits": [[number, [[start, length], ...]], ...], "missing": [...]},
  // each number once, in the order first asked: in "hits" when its batch
  // was read and searched (no runs: nothing matched), else in "missing"
  // (not kept, not stored, unreadable, or of a session a reset has ended).
  // Without the store every number is missing. Fails for a query the page
  // must search itself (a term beyond ASCII) or one that hides nothing.
  Result<std::string> MatchBatches(const std::vector<std::uint64_t>& numbers,
                                   const store::BatchQuery& query);
  // What the page needs to know of the store: {"stored": whether batches are
  // kept (and can be fetched again), "pageMemory": the bytes of decoded
  // records the page may hold (PAGE_MEMORY; 0: no bound)}.
  std::string StoreSettings();
  // Puts `text` on the desktop's clipboard; fails before the shell is there.
  Result<void> CopyText(const std::string& text);
  // The TCP port the receiver listens on: the one it was started with, else
  // the one the settings give it. Fails when that text names no port.
  Result<int> ListenPort();
  // A save too large for one call comes in parts, collected under the page's
  // save id; the last part runs the save as the one-call form does. With
  // `continues`, a part's first record (of each job) is the rest of the data
  // of the last record before it: a record too long for one call comes in
  // pieces. A part is refused (and the save dropped) when it continues a
  // record that no part began.
  Result<void> SaveLogDataPart(const std::string& saveId, const std::string& jobId,
                               model::Batch records, bool last, bool continues = false);
  Result<void> SaveAllLogDataPart(const std::string& saveId,
                                  std::map<std::string, model::Batch> jobs, bool last,
                                  bool continues = false);
  // SaveAllLogDataPart's parts for SaveShownLogData.
  Result<void> SaveShownLogDataPart(const std::string& saveId,
                                    std::map<std::string, model::Batch> jobs, bool last,
                                    bool continues = false);

  // Not reachable from the page.
  // The page died and loads again: parts of saves it had not finished are
  // dropped (it will never send their last part).
  void PageLost();
  // Forgets the parts of a save the page gave up (a part it could not send).
  void dropSaveParts(const std::string& saveId);
  // Asks for files on the calling (user-interface) thread, then loads them
  // like loadFiles.
  void loadLogData();
  // Reads and decodes the files on the load thread, in order, one
  // "addLogData" each, stopping at the first that fails with an error dialog.
  // Returns at once; loads asked for while one runs follow it in order.
  void loadFiles(std::vector<std::string> paths);
  // Files named on the command line, loaded by openGivenFiles.
  std::vector<std::string> givenFiles;
  // Loads givenFiles once, after sign-in; before it does nothing.
  void openGivenFiles();
  // Returns once every load asked for so far has ended.
  void waitForLoads() { loads.WaitIdle(); }
  // Runs the receiver on `port` on the calling thread; returns when it
  // cannot listen (after an error dialog), or at once when a receiver runs.
  void run(const std::string& port);

  // The File menu, in order; handlers run on the UI thread.
  std::vector<shell::MenuEntry> Menu();
  shell::WindowOptions Options();

  // shell::BoundObject, over the table of bridge operations (calls.cpp): an
  // unknown name or a wrong number of arguments is refused before anything
  // runs.
  shell::CallOutcome Call(std::string_view method, std::string_view argsJson) override;
  bool Has(std::string_view method) const override;

 private:
  using JobParts = std::map<std::string, std::map<std::string, model::Batch>>;
  std::mutex partsMutex_;
  std::map<std::string, model::Batch> saveParts_;
  JobParts saveAllParts_;
  JobParts saveShownParts_;

  // Adds a part to `into`; the whole save once `last` is given, else none.
  Result<std::optional<std::map<std::string, model::Batch>>> collectJobParts(
      JobParts& into, const std::string& saveId, std::map<std::string, model::Batch> jobs,
      bool last, bool continues);

  void readFiles(const std::vector<std::string>& paths);

  // The port text of the running receiver; none while no receiver runs.
  std::mutex receiverMutex_;
  std::optional<std::string> receiverPort_;

  std::atomic<bool> givenFilesTaken{false};
  util::WorkQueue loads;

  // The session store (session_store.cpp): every batch the page is handed
  // is kept on disk in the current session, unless STORE is "off". The
  // store is opened with the first batch.
  void startStore();
  // Opens the list of sessions the first time; under storeMutex_.
  Result<store::Sessions*> openSessions();
  Result<std::string> startSession();
  void endSession(const std::string& folder, std::uint64_t records);
  void storeNotice(const store::WriterNotice& notice);
  std::mutex storeMutex_;
  std::unique_ptr<store::Sessions> sessions_;  // under storeMutex_
  std::string sessionId_;                      // under storeMutex_
  std::unique_ptr<store::SessionHistory> history_;
  // Without the store, OpenSession hands the page every stored batch.
  Result<std::string> showStoredSession(shell::Shell& shell, const std::string& id,
                                        const std::string& folder);
  // The summaries of an opened session's batches, by number (summaries[n -
  // 1]; empty for a batch lost), for as long as the history's session
  // `session` lasts.
  struct OpenedIndex {
    std::uint64_t session = 0;
    std::vector<std::string> summaries;
  };
  std::mutex openedMutex_;
  std::shared_ptr<const OpenedIndex> opened_;  // under openedMutex_
  // One open at a time: two would each stage a session for the same reset.
  std::mutex openingMutex_;

 public:
  App();
  ~App() override;
};

std::unique_ptr<App> NewApp();

}  // namespace lumaxo::app
