// The application object's frame: creation, the start-up hook, the window
// options, the files given on the command line and the receiver's start.
// The rest of App lives beside it: the bridge's table in calls.cpp, the File
// menu in menu.cpp, sign-in in login.cpp, "Load Files" in load.cpp, the saves
// in save.cpp and save_parts.cpp.
#include "app/app.h"

#include <string>
#include <utility>

#include "config/config.h"
#include "ingest/receiver.h"
#include "logger/logger.h"

namespace lumaxo::app {
namespace {

// The window before sign-in: fixed, white.
constexpr int kStartWidth = 300;
constexpr int kStartHeight = 265;

}  // namespace

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::startup(shell::Shell* context) {
  ctx.store(context);
  loginResult.store(false);
}

void App::openGivenFiles() {
  if (!loginResult.load() || givenFilesTaken.exchange(true)) return;
  loadFiles(std::move(givenFiles));
}

void App::RunDebugger() {
  // The page calls this once it shows the log view and listens for events,
  // so files loaded from here are not lost before it can take them.
  openGivenFiles();
  const config::Loaded& settings = config::GetAppConfig();
  if (!settings.ok() || settings.value.Port.empty()) {
    logger::Info("Debugger Start - default");
    run(config::kDefaultPort);
    return;
  }
  run(settings.value.Port);
}

void App::run(const std::string& port) {
  // The port is the settings' text as given: it may hold anything.
  const std::string logged = logger::EscapeControls(port);
  logger::Infof("Debugger Start - port %s", logged);
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) {
    // Only reachable if the page calls before the start-up hook has run.
    logger::Error("Debugger Start - no shell context yet; port ", logged, " not opened");
    return;
  }
  // Run returns only when it cannot listen; the user would otherwise sign in
  // to a window that looks ready and never receives anything.
  const Result<void> listening = ingest::Run(port, *shell);
  if (!listening.ok()) shell->MessageDialog(shell::DialogKind::Error, "", listening.error);
}

shell::WindowOptions App::Options() {
  shell::WindowOptions o;
  o.title = "Lumaxo";
  o.width = o.minWidth = o.maxWidth = kStartWidth;
  o.height = o.minHeight = o.maxHeight = kStartHeight;
  o.resizable = false;
  o.background = {255, 255, 255, 1};
  o.menu = Menu();
  o.startup = [this](shell::Shell* context) { startup(context); };
  o.bound = this;
  o.signedIn = [this] { return loginResult.load(); };
  o.pageLost = [this] { PageLost(); };
  return o;
}

}  // namespace lumaxo::app
