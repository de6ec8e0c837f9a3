// A shell that records every call and answers dialogs from scripted replies.
// Records are kept as the byte batches the shell would hand the page
// (recording_sink.h), in order with the other events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recording_sink.h"
#include "shell/shell.h"

namespace lumaxo::testing {

class FakeShell : public shell::Shell {
 public:
  using Event = EmittedEvent;
  struct Dialog {
    shell::DialogKind kind;
    std::string title;
    std::string text;
  };
  struct FileDialog {
    std::string which;  // "save", "folder", "open"
    shell::FileDialogOptions options;
  };

  // Scripted answers of the file dialogs, taken in order; a dialog with no
  // scripted answer is cancelled.
  std::deque<shell::PathResult> saveAnswers;
  std::deque<shell::PathResult> folderAnswers;
  std::deque<shell::PathsResult> openAnswers;

  void Emit(std::string_view name, std::string argsJson) override;
  void EmitRecords(const events::RecordBatch& records, std::string_view source,
                   bool continues) override;
  void MessageDialog(shell::DialogKind kind, std::string_view title,
                     std::string_view text) override;
  shell::PathResult SaveFileDialog(const shell::FileDialogOptions& options) override;
  shell::PathResult ChooseFolderDialog(const shell::FileDialogOptions& options) override;
  shell::PathsResult OpenMultipleFilesDialog(const shell::FileDialogOptions& options) override;
  void SetMaxSize(int width, int height) override;
  void SetMinSize(int width, int height) override;
  void SetSize(int width, int height) override;
  void Quit() override;
  void CopyText(std::string_view text) override;
  // Recorded as the records event it becomes on the page.
  void EmitStoredBatch(std::span<const unsigned char> batch) override;

  // A batch handed to the page again.
  struct Again {
    std::uint64_t number = 0;
    std::uint64_t session = 0;
    std::string bytes;
  };
  // With `history` set, a reset starts it again, and a batch read under
  // another session than the history's is not handed over, as the real
  // shell does; `beforeAgain`
  // runs first (a test may end the session there). Answered at once.
  events::BatchHistory* history = nullptr;
  std::function<void(const shell::AgainBatch&)> beforeAgain;
  void SendBatchAgain(const shell::AgainBatch& batch,
                      std::function<void(bool handed)> settled) override;
  std::vector<Again> SentAgain() const;

  // Copies taken under the lock.
  std::vector<Event> Events() const;
  std::vector<Dialog> Dialogs() const;
  std::vector<FileDialog> FileDialogs() const;
  // Window calls as "max 900x970" ("max none" for kNoMaximum), "min 900x970",
  // "size 900x970".
  std::vector<std::string> WindowCalls() const;
  int Quits() const;
  // Texts put on the clipboard, in order.
  std::vector<std::string> Copied() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Dialog> dialogs_;
  std::vector<FileDialog> fileDialogs_;
  std::vector<std::string> windowCalls_;
  int quits_ = 0;
  std::vector<std::string> copied_;
  std::vector<Again> again_;
};

}  // namespace lumaxo::testing
