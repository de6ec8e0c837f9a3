// "Save As", "Save As All" and "Save Shown As": the records the page hands
// over, written as log files where the user chooses.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/file_names.h"
#include "app/log_dialogs.h"
#include "app/out_of_memory.h"
#include "json/json.h"
#include "util/atomic_write.h"
#include "util/result.h"

namespace lumaxo::app {
namespace {

constexpr std::string_view kSavedText = "저장이 완료 됐습니다.";
constexpr std::string_view kSomeFailedText = "일부 파일 저장을 실패 했습니다.";

// Writes `records` as the log file at `path`, replacing it whole.
Result<void> writeLogFile(const std::string& path, const model::Batch& records) {
  return CatchOutOfMemory("write " + path, [&] {
    return util::WriteFileReplacing(path, json::EncodeLogList(records));
  });
}

// Asks in `which` folder dialog where to save, then writes one log file per
// job there, named after the save time and the job.
void saveJobs(shell::Shell& shell, LogDialog which,
              const std::map<std::string, model::Batch>& jobs) {
  const std::vector<std::string> chosen = ChooseLogPaths(shell, which);
  if (chosen.empty()) return;

  const std::filesystem::path folder(chosen.front());
  std::set<std::string> taken;
  bool allSaved = true;
  for (const auto& [jobId, records] : jobs) {
    // Names are claimed before writing, so a job whose write fails does not
    // send the next colliding job to the same failing path.
    const std::string name = ClaimName(LogFileName(LocalNow(), jobId), taken);
    const Result<void> written = writeLogFile((folder / name).string(), records);
    if (!written.ok()) {
      ShowError(shell, written.error);
      allSaved = false;
    }
  }
  if (allSaved) {
    shell.MessageDialog(shell::DialogKind::Info, "", kSavedText);
  } else {
    ShowError(shell, kSomeFailedText);
  }
}

}  // namespace

void App::SaveLogData(const std::string& jobId, const model::Batch& records) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  // Taken before the dialog opens: the name tells when the save began.
  const std::vector<std::string> chosen =
      ChooseLogPaths(*shell, LogDialog::SaveFile, LogFileName(LocalNow(), jobId));
  if (chosen.empty()) return;

  const Result<void> written = writeLogFile(chosen.front(), records);
  if (!written.ok()) {
    ShowError(*shell, written.error);
    return;
  }
  shell->MessageDialog(shell::DialogKind::Info, "", kSavedText);
}

void App::SaveAllLogData(const std::map<std::string, model::Batch>& jobs) {
  if (shell::Shell* shell = ctx.load()) saveJobs(*shell, LogDialog::SaveFolder, jobs);
}

void App::SaveShownLogData(const std::map<std::string, model::Batch>& jobs) {
  if (shell::Shell* shell = ctx.load()) saveJobs(*shell, LogDialog::SaveShown, jobs);
}

}  // namespace lumaxo::app
