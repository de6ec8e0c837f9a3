// The desktop shell as the rest of the program sees it. The GTK backend in
// gtk/ implements it; unit tests use a fake that records the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/batch_history.h"
#include "events/event_sink.h"
#include "util/result.h"

namespace lumaxo::shell {

enum class DialogKind { Error, Info };

struct FileFilter {
  std::string label;    // "Log Files (*.json)"
  std::string pattern;  // "*.json"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string defaultFilename;
  bool canCreateDirectories = false;
  bool showHiddenFiles = false;
};

// A dialog's answer: the chosen path(s), none ("" or empty) when cancelled,
// or an error.
using PathResult = Result<std::string>;
using PathsResult = Result<std::vector<std::string>>;

// A batch of the current session that the page asks for again
// (App.FetchBatches), as the history gave it back.
struct AgainBatch {
  std::uint64_t number = 0;
  // The history's session it was read under (BatchHistory::Session).
  std::uint64_t session = 0;
  std::span<const unsigned char> bytes;
};

// The shell context. Every method may be called from any thread; dialogs
// block the caller until closed. Dialogs must not be called on the UI thread
// except where noted by the backend (it runs a nested loop there).
class Shell : public events::EventSink {
 public:
  virtual void MessageDialog(DialogKind kind, std::string_view title, std::string_view text) = 0;
  virtual PathResult SaveFileDialog(const FileDialogOptions& options) = 0;
  virtual PathResult ChooseFolderDialog(const FileDialogOptions& options) = 0;
  virtual PathsResult OpenMultipleFilesDialog(const FileDialogOptions& options) = 0;
  // kNoMaximum (both sides) lifts the maximum: the user may then enlarge the
  // window, by maximising or dragging, though not below its minimum size.
  virtual void SetMaxSize(int width, int height) = 0;
  virtual void SetMinSize(int width, int height) = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Quit() = 0;
  // Puts `text` (UTF-8) on the desktop's clipboard, where a paste into any
  // program finds it.
  virtual void CopyText(std::string_view text) = 0;
  // Hands the page a batch packed before (a byte batch of a stored session),
  // kept in the history like any other. Any thread but the UI thread; waits
  // while the page is behind.
  virtual void EmitStoredBatch(std::span<const unsigned char> batch) = 0;
  // Hands the page a batch it asked for again, under its number and flagged
  // "again" and "stored", behind what is already queued for the page. Not
  // when the history's session is no longer `batch.session` by the time it
  // is queued: a reset came between, and the number names another batch.
  // `settled` hears once, from any thread, whether the page was handed it
  // (delivered, or refused by the page). Any thread but the UI thread; waits
  // while the page is behind.
  virtual void SendBatchAgain(const AgainBatch& batch,
                              std::function<void(bool handed)> settled) = 0;
};

inline constexpr int kNoMaximum = 0;

// Outcome of one bridge call: the result as JSON text ("" when the operation
// has no result), or an error text that rejects the page's promise.
using CallOutcome = Result<std::string>;

// The object whose operations the page may call ("App.Login", ...).
class BoundObject {
 public:
  virtual ~BoundObject() = default;
  // Runs on a worker thread of its own. `method` is the operation's name
  // without the object prefix; `argsJson` is the JSON array of arguments.
  virtual CallOutcome Call(std::string_view method, std::string_view argsJson) = 0;
  // Names the page may call; anything else is refused without a worker.
  virtual bool Has(std::string_view method) const = 0;
};

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string label;
  std::string key;                     // lower case, "" for none
  std::vector<std::string> modifiers;  // "cmdorctrl"
  std::function<void()> onClick;       // runs on the UI thread
  std::vector<MenuEntry> submenu;
};

struct Rgba {
  unsigned char r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;
  bool resizable = false;
  Rgba background;
  std::vector<MenuEntry> menu;          // top-level entries
  std::function<void(Shell*)> startup;  // called once, on a thread of its own
  BoundObject* bound = nullptr;         // reachable as "App.<method>"
  // Whether the user has signed in: a page loaded again after its web
  // process died then opens straight into the log view. Any thread.
  std::function<bool()> signedIn;
  // The page's web process died and its page is loaded again: what the page
  // had handed over and not finished is gone with it. UI thread.
  std::function<void()> pageLost;
  // Keeps every batch handed to the page, so that a page loaded again after
  // its web process died gets them all again; null keeps nothing (the page
  // then says what it lost). File > Reset starts it again.
  events::BatchHistory* history = nullptr;
};

}  // namespace lumaxo::shell
