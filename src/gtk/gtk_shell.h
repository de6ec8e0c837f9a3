// The desktop shell on GTK 3 + WebKitGTK 4.1. This header is free of toolkit
// types so that main and the tests need no GTK headers.
//
// The page is served from the GResource under /lumaxo/page/ that is linked
// into the executable (the document at "/", the rest under "/assets/").
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/result.h"

namespace lumaxo::gtk {

// Routes the toolkit's own log (GLib, GTK, WebKit) into the diagnostic log as
// Info entries with stdlog=true. Call first thing in main: GLib takes the
// writer only once and only before its first message.
void CaptureToolkitLog();

// Opens the window, loads the page, starts `options.startup` on a thread of
// its own and runs the user-interface loop until the application quits.
// Succeeds after a normal quit; fails with why the shell could not start or
// run.
// With LUMAXO_REPORT_TIMING=1 in the environment (off by default) the page
// reports the number of records it has stored once they are painted, as
// "page stored records: N" lines in the diagnostic log.
Result<void> Run(const shell::WindowOptions& options);

// An error message box that needs no shell context (a failure before or
// instead of the window); writes to standard error when no display opens.
void ShowStartupError(std::string_view text);

}  // namespace lumaxo::gtk
