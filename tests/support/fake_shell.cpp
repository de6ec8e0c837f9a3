#include "fake_shell.h"

namespace lumaxo::testing {

// StartAgain is called before mu_ is taken, so the history never runs while this lock is held.
void FakeShell::Emit(std::string_view name, std::string argsJson) {
  // A reset starts the history again before the page hears of it, as the
  // real shell does.
  if (name == events::kResetLogData && history != nullptr) history->StartAgain();
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), std::move(argsJson), {}});
}

void FakeShell::EmitRecords(const events::RecordBatch& records, std::string_view source,
                            bool continues) {
  Event event = RecordsEvent(records, source, continues);
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

// The raw batch bytes go in the event's third field, with an empty argument string.
void FakeShell::EmitStoredBatch(std::span<const unsigned char> batch) {
  Event event{std::string(events::kAddLogData), "",
              std::string(reinterpret_cast<const char*>(batch.data()), batch.size())};
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

// settled is called exactly once on either path, and only after mu_ is released. beforeAgain runs
// before the session check, so when history is set, a hook that starts a new session makes this
// batch be refused.
void FakeShell::SendBatchAgain(const shell::AgainBatch& batch,
                               std::function<void(bool handed)> settled) {
  if (beforeAgain) beforeAgain(batch);
  // With no history set, a batch of any session is accepted.
  if (history != nullptr && history->Session() != batch.session) return settled(false);
  {
    std::lock_guard lock(mu_);
    again_.push_back(
        {batch.number, batch.session,
         std::string(reinterpret_cast<const char*>(batch.bytes.data()), batch.bytes.size())});
  }
  settled(true);
}

std::vector<FakeShell::Again> FakeShell::SentAgain() const {
  std::lock_guard lock(mu_);
  return again_;
}

void FakeShell::MessageDialog(shell::DialogKind kind, std::string_view title,
                              std::string_view text) {
  std::lock_guard lock(mu_);
  dialogs_.push_back({kind, std::string(title), std::string(text)});
}

// Answers are used in order, one per call; with none left the result is default-constructed. The
// folder and open dialogs below work the same way.
shell::PathResult FakeShell::SaveFileDialog(const shell::FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  fileDialogs_.push_back({"save", options});
  if (saveAnswers.empty()) return {};
  auto answer = saveAnswers.front();
  saveAnswers.pop_front();
  return answer;
}

shell::PathResult FakeShell::ChooseFolderDialog(const shell::FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  fileDialogs_.push_back({"folder", options});
  if (folderAnswers.empty()) return {};
  auto answer = folderAnswers.front();
  folderAnswers.pop_front();
  return answer;
}

shell::PathsResult FakeShell::OpenMultipleFilesDialog(const shell::FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  fileDialogs_.push_back({"open", options});
  if (openAnswers.empty()) return {};
  auto answer = openAnswers.front();
  openAnswers.pop_front();
  return answer;
}

void FakeShell::SetMaxSize(int width, int height) {
  std::lock_guard lock(mu_);
  // Only both sides unlimited logs "max none"; SetMaxSize(800, 600) logs "max 800x600", and a
  // single unlimited side is logged as its number.
  if (width == shell::kNoMaximum && height == shell::kNoMaximum) {
    windowCalls_.emplace_back("max none");
    return;
  }
  windowCalls_.push_back("max " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeShell::SetMinSize(int width, int height) {
  std::lock_guard lock(mu_);
  windowCalls_.push_back("min " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeShell::SetSize(int width, int height) {
  std::lock_guard lock(mu_);
  windowCalls_.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeShell::Quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}

void FakeShell::CopyText(std::string_view text) {
  std::lock_guard lock(mu_);
  copied_.emplace_back(text);
}

std::vector<FakeShell::Event> FakeShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<FakeShell::Dialog> FakeShell::Dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}
std::vector<FakeShell::FileDialog> FakeShell::FileDialogs() const {
  std::lock_guard lock(mu_);
  return fileDialogs_;
}
std::vector<std::string> FakeShell::WindowCalls() const {
  std::lock_guard lock(mu_);
  return windowCalls_;
}
int FakeShell::Quits() const {
  std::lock_guard lock(mu_);
  return quits_;
}
std::vector<std::string> FakeShell::Copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

}  // namespace lumaxo::testing
