// The application object's frame: creation, the start-up hook, the File menu,
// the window options, the receiver's start and the bridge's dispatch.
// Login lives in login.cpp, the file operations in files.cpp.
#include "app/app.h"

#include <algorithm>
#include <string>
#include <utility>

#include "config/config.h"
#include "ingest/receiver.h"
#include "json/json.h"
#include "logger/logger.h"

namespace lumaxo::app {
namespace {

// The window before sign-in: fixed, white.
constexpr int kStartWidth = 300;
constexpr int kStartHeight = 265;

shell::MenuEntry item(std::string label, std::function<void()> onClick) {
  shell::MenuEntry e;
  e.kind = shell::MenuEntry::Kind::Item;
  e.label = std::move(label);
  e.onClick = std::move(onClick);
  return e;
}

shell::MenuEntry separator() {
  shell::MenuEntry e;
  e.kind = shell::MenuEntry::Kind::Separator;
  return e;
}

shell::CallOutcome refuse(std::string error) { return {{}, std::move(error)}; }
shell::CallOutcome done(std::string json = {}) { return {std::move(json), {}}; }

// Checks the argument count before anything runs: `expected`, or up to `most`
// when the last ones may be left out.
bool arity(const std::vector<std::string_view>& args, std::size_t expected, std::string_view method,
           std::string& error, std::size_t most = 0) {
  most = std::max(most, expected);
  if (args.size() >= expected && args.size() <= most) return true;
  error = "App." + std::string(method) + " takes " + std::to_string(expected) +
          (most > expected ? " or " + std::to_string(most) : "") + " argument" +
          (most == 1 ? "" : "s") + ", got " + std::to_string(args.size());
  return false;
}

// A flag of a save sent in parts: the JSON literal true or false.
bool flagArg(std::string_view arg, std::string_view method, int position, bool& flag,
             std::string& error) {
  const auto first = arg.find_first_not_of(" \t\r\n");
  const auto end = arg.find_last_not_of(" \t\r\n");
  const std::string_view text =
      first == std::string_view::npos ? std::string_view() : arg.substr(first, end - first + 1);
  if (text == "true" || text == "false") {
    flag = text == "true";
    return true;
  }
  error = "App." + std::string(method) + " argument " + std::to_string(position) +
          ": not true or false";
  return false;
}

template <class T>
bool decoded(const Result<T>& r, std::string_view method, int position, std::string& error) {
  if (r.ok()) return true;
  error = "App." + std::string(method) + " argument " + std::to_string(position) + ": " + r.error;
  return false;
}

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
  config::ConfigView settings = config::GetAppConfig();
  if (!settings.error.empty() || settings.config.Port.empty()) {
    logger::Info("Debugger Start - default");
    run(config::kDefaultPort);
    return;
  }
  run(settings.config.Port);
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
  const std::string error = ingest::Run(port, *shell);
  if (!error.empty()) shell->MessageDialog(shell::DialogKind::Error, "", error);
}

std::vector<shell::MenuEntry> App::Menu() {
  // Every item but Quit waits for a successful sign-in and then does its
  // work; before that a click does nothing at all.
  auto whenSignedIn = [this](std::function<void()> action) {
    return [this, action = std::move(action)] {
      if (loginResult.load()) action();
    };
  };
  auto emitter = [this](const char* event) {
    return [this, event] {
      if (shell::Shell* shell = ctx.load()) shell->Emit(event, "[]");
    };
  };

  shell::MenuEntry quit = item("Quit", [this] {
    if (shell::Shell* shell = ctx.load()) shell->Quit();
  });
  quit.key = "q";
  quit.modifiers = {"cmdorctrl"};

  shell::MenuEntry file;
  file.kind = shell::MenuEntry::Kind::Submenu;
  file.label = "File";
  file.submenu = {
      item("Load Files", whenSignedIn([this] { loadLogData(); })),
      separator(),
      item("Save As", whenSignedIn(emitter("saveLogData"))),
      item("Save As All", whenSignedIn(emitter("saveAllLogData"))),
      separator(),
      item("Reset", whenSignedIn(emitter("resetLogData"))),
      separator(),
      std::move(quit),
  };
  return {std::move(file)};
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

bool App::Has(std::string_view method) const {
  return method == "Login" || method == "RunDebugger" || method == "SaveLogData" ||
         method == "SaveAllLogData" || method == "SaveLogDataPart" ||
         method == "SaveAllLogDataPart";
}

shell::CallOutcome App::Call(std::string_view method, std::string_view argsJson) {
  // Views into the call's own text: a "Save As All" argument can be hundreds of MB.
  auto split = json::SplitArrayViews(argsJson);
  if (!split.ok()) return refuse("App." + std::string(method) + ": " + split.error);
  const std::vector<std::string_view>& args = split.value;
  std::string error;

  if (method == "Login") {
    if (!arity(args, 2, method, error)) return refuse(error);
    auto id = json::DecodeString(args[0]);
    auto password = json::DecodeString(args[1]);
    if (!decoded(id, method, 1, error) || !decoded(password, method, 2, error)) {
      return refuse(error);
    }
    return done(Login(id.value, password.value) ? "true" : "false");
  }
  if (method == "RunDebugger") {
    if (!arity(args, 0, method, error)) return refuse(error);
    RunDebugger();
    return done();
  }
  if (method == "SaveLogData") {
    if (!arity(args, 2, method, error)) return refuse(error);
    auto jobId = json::DecodeString(args[0]);
    if (!decoded(jobId, method, 1, error)) return refuse(error);
    auto records = json::DecodeLogList(args[1]);
    if (!decoded(records, method, 2, error)) return refuse(error);
    SaveLogData(jobId.value, records.value);
    return done();
  }
  if (method == "SaveAllLogData") {
    if (!arity(args, 1, method, error)) return refuse(error);
    auto jobs = json::DecodeLogMap(args[0]);
    if (!decoded(jobs, method, 1, error)) return refuse(error);
    SaveAllLogData(jobs.value);
    return done();
  }
  // The parts' last argument, `continues`, may be left out (false).
  if (method == "SaveLogDataPart") {
    if (!arity(args, 4, method, error, 5)) return refuse(error);
    auto saveId = json::DecodeString(args[0]);
    if (!decoded(saveId, method, 1, error)) return refuse(error);
    auto jobId = json::DecodeString(args[1]);
    if (!decoded(jobId, method, 2, error)) return refuse(error);
    auto records = json::DecodeLogList(args[2]);
    bool last = false, continues = false;
    if (!decoded(records, method, 3, error) || !flagArg(args[3], method, 4, last, error) ||
        (args.size() == 5 && !flagArg(args[4], method, 5, continues, error))) {
      dropSaveParts(saveId.value);
      return refuse(error);
    }
    error = SaveLogDataPart(saveId.value, jobId.value, std::move(records.value), last, continues);
    if (!error.empty()) return refuse("App." + std::string(method) + ": " + error);
    return done();
  }
  if (method == "SaveAllLogDataPart") {
    if (!arity(args, 3, method, error, 4)) return refuse(error);
    auto saveId = json::DecodeString(args[0]);
    if (!decoded(saveId, method, 1, error)) return refuse(error);
    auto jobs = json::DecodeLogMap(args[1]);
    bool last = false, continues = false;
    if (!decoded(jobs, method, 2, error) || !flagArg(args[2], method, 3, last, error) ||
        (args.size() == 4 && !flagArg(args[3], method, 4, continues, error))) {
      dropSaveParts(saveId.value);
      return refuse(error);
    }
    error = SaveAllLogDataPart(saveId.value, std::move(jobs.value), last, continues);
    if (!error.empty()) return refuse("App." + std::string(method) + ": " + error);
    return done();
  }
  return refuse("unknown method: App." + std::string(method));
}

}  // namespace lumaxo::app
