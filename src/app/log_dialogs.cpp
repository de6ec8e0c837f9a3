/*
 * Fills the shell's dialog options for the chosen LogDialog and turns the answer into a list of
 * paths. The save and folder dialogs pick one path, which becomes a list of zero or one entries. A
 * failed dialog shows its error through ShowError and returns an empty list, the same as a cancel.
 */
#include "app/log_dialogs.h"

#include <utility>

namespace lumaxo::app {
namespace {

const shell::FileFilter kLogFiles = {"Log Files (*.json)", "*.json"};

}  // namespace

std::vector<std::string> ChooseLogPaths(shell::Shell& shell, LogDialog which,
                                        std::string defaultFilename) {
  shell::FileDialogOptions options;
  options.defaultFilename = std::move(defaultFilename);
  options.showHiddenFiles = false;
  shell::PathsResult chosen;
  // A dialog that picks one path answers it alone; "" is a cancel.
  auto one = [&chosen](shell::PathResult path) {
    // The error is taken even when no path came back, so a failed single-path dialog still reaches
    // the check below.
    chosen.error = std::move(path.error);
    if (!path.value.empty()) chosen.value.push_back(std::move(path.value));
  };
  switch (which) {
    case LogDialog::SaveFile:
      options.title = "Save Log";
      options.filters = {kLogFiles};
      options.canCreateDirectories = true;
      one(shell.SaveFileDialog(options));
      break;
    case LogDialog::SaveFolder:
    case LogDialog::SaveShown:
      // Both folder choices open the same dialog and differ only in its title.
      options.title = which == LogDialog::SaveShown ? "Save Shown As" : "Save All Log";
      options.canCreateDirectories = true;
      one(shell.ChooseFolderDialog(options));
      break;
    case LogDialog::OpenFiles:
      options.title = "Load Log";
      options.filters = {kLogFiles};
      options.canCreateDirectories = false;
      chosen = shell.OpenMultipleFilesDialog(options);
      break;
  }
  if (!chosen.ok()) {
    ShowError(shell, chosen.error);
    return {};
  }
  return std::move(chosen.value);
}

void ShowError(shell::Shell& shell, std::string_view text) {
  shell.MessageDialog(shell::DialogKind::Error, "", text);
}

}  // namespace lumaxo::app
