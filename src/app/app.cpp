// The application object's frame: creation, the start-up hook, the window
// options, the files given on the command line and the receiver's start.
// The rest of App lives beside it: the bridge's table in calls.cpp, the File
// menu in menu.cpp, sign-in in login.cpp, "Load Files" in load.cpp, the saves
// in save.cpp and save_parts.cpp.
#include "app/app.h"

#include <mutex>
#include <string>
#include <utility>

#include "config/config.h"
#include "ingest/receiver.h"
#include "logger/logger.h"
#include "store/session_history.h"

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

namespace {

// The port text the settings give the receiver; empty when they give none or
// could not be read, and the default applies.
std::string settingsPort() {
  const config::Loaded& settings = config::GetAppConfig();
  return settings.ok() ? settings.value.Port : std::string();
}

}  // namespace

void App::RunDebugger() {
  // The page calls this once it shows the log view and listens for events,
  // so files loaded from here are not lost before it can take them.
  openGivenFiles();
  const std::string port = settingsPort();
  if (port.empty()) {
    logger::Info("Debugger Start - default");
    run(config::kDefaultPort);
    return;
  }
  run(port);
}

void App::run(const std::string& port) {
  // The port is the settings' text as given: it may hold anything.
  const std::string logged = logger::EscapeControls(port);
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) {
    // Only reachable if the page calls before the start-up hook has run.
    logger::Error("Debugger Start - no shell context yet; port ", logged, " not opened");
    return;
  }
  {
    // A page signed in again (one loaded anew) asks once more: the receiver
    // it started before still runs and delivers to whichever page is up. A
    // second listen would only fail on the port the first one holds.
    std::lock_guard lock(receiverMutex_);
    if (receiverPort_) {
      logger::Info("Debugger Start - already receiving on port ",
                   logger::EscapeControls(*receiverPort_));
      return;
    }
    receiverPort_ = port;
  }
  logger::Infof("Debugger Start - port %s", logged);
  // Run returns only when it cannot listen; the user would otherwise sign in
  // to a window that looks ready and never receives anything.
  const Result<void> listening = ingest::Run(port, *shell);
  {
    // Nothing listens: a later sign-in may try again.
    std::lock_guard lock(receiverMutex_);
    receiverPort_.reset();
  }
  if (!listening.ok()) shell->MessageDialog(shell::DialogKind::Error, "", listening.error);
}

Result<int> App::ListenPort() {
  std::string port;
  {
    std::lock_guard lock(receiverMutex_);
    if (receiverPort_) port = *receiverPort_;
  }
  if (port.empty()) port = settingsPort();
  return ingest::PortNumber(port.empty() ? config::kDefaultPort : port);
}

Result<void> App::CopyText(const std::string& text) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return Fail("the window is not ready yet");
  shell->CopyText(text);
  return Ok();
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
  startStore();
  o.history = history_.get();
  return o;
}

}  // namespace lumaxo::app
