// The process entry: diagnostic log first, then the one App, its menu and
// window options, then the desktop shell until the user quits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "gtk/gtk_shell.h"
#include "logger/logger.h"
#include "util/descriptors.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "usage: lumaxo [--version] [--help] [--config-files] [FILE.json...]\n"
    "Opens the log viewer. Each FILE is loaded as File > Load Files would, in the\n"
    "order given, once the user has signed in. --config-files prints the names the\n"
    "settings file is looked for under in each settings folder (config/ beside the\n"
    "program, /etc/lumaxo, ~/.config/lumaxo), one a line, in the order they are tried.\n";

// The page keeps every record's text in the web process's heap, which WebKit
// fills from an allocator of its own in 4 KiB pages. Where the first touch of
// a page is costly (bench/memory_bench), that was a third of the web process's
// time while a million records streamed in. WebKit's variable Malloc=1 makes
// both processes use the C library's allocator instead, which the setting
// below gives huge pages. It also turns off WebKit's allocator hardening
// (Gigacage, type-isolated heaps) in the web process, which guards against
// hostile script; the web view only ever runs the program's own page.
// LUMAXO_WEB_HEAP=webkit keeps WebKit's own allocator.
// Returns whether it set the variable.
bool preferSystemHeapForWebKit() {
  if (std::getenv("Malloc") != nullptr) return false;  // WebKit reads any value as "on"
  const char* heap = std::getenv("LUMAXO_WEB_HEAP");
  if (heap != nullptr && std::string_view(heap) == "webkit") return false;
  return setenv("Malloc", "1", 0) == 0;
}

// Reads of up to 80 MB, their event texts and loaded files are large buffers
// touched once; where the first touch of a page is costly, transparent huge
// pages make that several times cheaper. glibc reads this setting only when a
// process starts, so the program starts itself again once with it. A setting
// the user already gave is left alone, and so is the web engine's heap: the
// system's allocator gains nothing there without huge pages.
void preferHugePages(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  const bool setHeap = preferSystemHeapForWebKit();
  if (setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1) == 0) {
    // By its real path: a process started from /proc/self/exe is named
    // "exe" in ps, top and the desktop's system monitor.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) execv(self.c_str(), argv);
    // The file was removed or replaced since it started (an upgrade).
    execv("/proc/self/exe", argv);
    unsetenv("GLIBC_TUNABLES");
  }
  // Could not start again: go on as we are, with both settings off.
  if (setHeap) unsetenv("Malloc");
}

}  // namespace

int main(int argc, char** argv) {
  // Options are answered before any window or log exists, for packaging and
  // scripts; anything else names a file to load once the user has signed in.
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--version") {
      std::printf("lumaxo %s\n", lumaxo::Version);
      return 0;
    } else if (!optionsEnded && arg == "--config-files") {
      for (const std::string& name : lumaxo::config::ConfigFileNames()) {
        std::printf("%s\n", name.c_str());
      }
      return 0;
    } else if (!optionsEnded && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!optionsEnded && arg.size() > 1 && arg.starts_with('-')) {
      std::fprintf(stderr, "lumaxo: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    } else {
      std::error_code ec;
      std::filesystem::path path = std::filesystem::absolute(argv[i], ec);
      files.push_back(ec ? std::string(arg) : path.string());
    }
  }

  preferHugePages(argv);
  // Every connection holds a descriptor: thousands of services may log at
  // once, far past the 1,024 a desktop session starts programs with.
  lumaxo::util::RaiseDescriptorLimit();

  // Before anything can make the toolkit log: GLib takes its writer once.
  lumaxo::gtk::CaptureToolkitLog();
  lumaxo::logger::Setup();
  lumaxo::logger::Info("[Lumaxo Version] ", lumaxo::Version);

  // The App lives until the process ends; the receiver's and the bridge's
  // threads still use it when the window closes.
  lumaxo::app::App* app = lumaxo::app::NewApp().release();
  app->givenFiles = std::move(files);
  const lumaxo::Result<void> run = lumaxo::gtk::Run(app->Options());

  int status = 0;
  if (!run.ok()) {
    lumaxo::gtk::ShowStartupError(run.error);
    status = 1;
  }
  // Quitting ends the process at once: connections, readers and running
  // bridge calls are abandoned, not waited for or torn down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
