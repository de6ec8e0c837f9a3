// The dialogs of the log archive: choosing where to save and what to load,
// and telling the user what went wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace lumaxo::app {

enum class LogDialog {
  SaveFile,    // "Save Log": one .json file, `defaultFilename` proposed
  SaveFolder,  // "Save All Log": the folder for one file per job
  SaveShown,   // "Save Shown As": the same, for the records a filter shows
  OpenFiles,   // "Load Log": any number of .json files
};

// Asks the user in `which` dialog (blocking the calling thread) for the
// path(s) to use. None when the dialog was cancelled, or when it failed: its
// error is then shown in an error dialog.
std::vector<std::string> ChooseLogPaths(shell::Shell& shell, LogDialog which,
                                        std::string defaultFilename = {});

// An error dialog without a title, as every file operation shows its failure.
void ShowError(shell::Shell& shell, std::string_view text);

}  // namespace lumaxo::app
