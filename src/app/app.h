// The application object: the one instance whose operations the page calls
// over the bridge and the File menu drives.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "shell/shell.h"
#include "util/result.h"
#include "util/work_queue.h"

namespace lumaxo::app {

class App : public shell::BoundObject {
 public:
  // Shell context, published once by startup.
  std::atomic<shell::Shell*> ctx{nullptr};
  // False until Login succeeds; never set back.
  std::atomic<bool> loginResult{false};

  void startup(shell::Shell* context);

  // Bridge operations.
  bool Login(const std::string& id, const std::string& password);
  void RunDebugger();
  void SaveLogData(const std::string& jobId, const model::Batch& records);
  void SaveAllLogData(const std::map<std::string, model::Batch>& jobs);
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
  std::mutex partsMutex_;
  std::map<std::string, model::Batch> saveParts_;
  std::map<std::string, std::map<std::string, model::Batch>> saveAllParts_;

  void readFiles(const std::vector<std::string>& paths);

  std::atomic<bool> givenFilesTaken{false};
  util::WorkQueue loads;
};

std::unique_ptr<App> NewApp();

}  // namespace lumaxo::app
