// The GTK shell's state, shared by the files that each hold one of its
// concerns: window.cpp (window, menu, size, quit), web_view.cpp (web view,
// page assets, navigation policy), dialogs.cpp, with the event channel in
// event_pump.cpp and the bridge in bridge.cpp. GTK and WebKit objects are
// touched on the user-interface thread only; other threads hand it plain
// strings and wait where they must.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gtk/detail/bridge.h"
#include "gtk/detail/event_pump.h"
#include "shell/shell.h"

namespace lumaxo::gtk::detail {

class GtkShell final : public shell::Shell {
 public:
  explicit GtkShell(const shell::WindowOptions& options) : options_(options) {}

  Result<void> Run();

  void Emit(std::string_view name, std::string argsJson) override;
  void EmitRecords(const events::RecordBatch& records, std::string_view source,
                   bool continues) override;
  void ReleaseThreadMemory() override;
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
  void EmitStoredBatch(std::span<const unsigned char> batch) override;
  void SendBatchAgain(const shell::AgainBatch& batch,
                      std::function<void(bool handed)> settled) override;

 private:
  bool onUiThread() const { return std::this_thread::get_id() == uiThread_; }
  // Runs `fn` on the UI thread and returns when it has run.
  void onUi(const std::function<void()>& fn);
  // Ends the loop; Run returns `error` (the first one given).
  void fail(std::string error);
  // The web process died: the window and the receiver stay, the page loads
  // again (signed in if the user was) and is given its records again from
  // the history, or, without one, a dialog says what was lost.
  void restartPage(std::string why);

  // Records that could not be shown: logged, and told in a dialog (one at a
  // time; what is lost while it shows is told when it closes). Any thread.
  void lostRecords(std::uint64_t records, const std::string& why);

  // window.cpp
  void buildWindow();
  void buildMenu(GtkWidget* shell, const std::vector<shell::MenuEntry>& entries,
                 GtkAccelGroup* accel);
  void applySizeHints();

  // web_view.cpp
  void buildWebView();
  // Loads the page: the one navigation the web view lets through. UI thread.
  void loadPage();
  // TRUE when the decision is taken here (refused), FALSE for WebKit's own.
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  // dialogs.cpp: shows a dialog that `build` makes (on the UI thread) and
  // blocks the caller until it is answered; `collect` reads the answer
  // before the dialog goes. On the UI thread itself this runs a nested loop.
  void modal(const std::function<GtkWidget*()>& build,
             const std::function<void(GtkWidget*, int)>& collect);
  GtkWindow* dialogParent() const;
  shell::PathsResult fileDialog(GtkFileChooserAction action,
                                const shell::FileDialogOptions& options, bool multiple);

  shell::WindowOptions options_;
  std::thread::id uiThread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string runError_;
  int minW_ = 0, minH_ = 0, maxW_ = 0, maxH_ = 0;
  int width_ = 0, height_ = 0;  // the size last asked for (UI thread only)
  bool pageLoaded_ = false;     // UI thread only: the first page has loaded

  bool resumeScriptAdded_ = false;  // UI thread only
  // UI thread only: the shell itself has asked for the page, and the next
  // navigation to it is that load. Any other navigation is refused.
  bool ownLoadPending_ = false;
  // Records sent to the page since the last "resetLogData".
  std::atomic<std::uint64_t> records_{0};

  // A page loaded again after its web process died is told, once it is
  // ready, of every batch of the history (options_.history) so far, which it
  // reads from the session's index. Until then new batches are kept in the
  // history only: they are part of what it is told. (restoreMu_ orders Keep
  // against the end of a restore.)
  void restoreRecords();
  std::mutex restoreMu_;
  bool restoring_ = false;                   // under restoreMu_
  std::atomic<bool> restorePending_{false};  // the next ready page is restored

  // Records lost since the dialog last told of them, and the last reason.
  class LostRecords {
   public:
    void Add(std::uint64_t records, const std::string& why) {
      std::lock_guard lock(mu_);
      records_ += records;
      why_ = why;
    }
    std::pair<std::uint64_t, std::string> Take() {
      std::lock_guard lock(mu_);
      return {std::exchange(records_, 0), std::exchange(why_, {})};
    }
    bool Empty() {
      std::lock_guard lock(mu_);
      return records_ == 0;
    }

   private:
    std::mutex mu_;
    std::uint64_t records_ = 0;
    std::string why_;
  } lostWhy_;
  std::atomic<bool> lostDialogOpen_{false};

  EventPump events_;
  Bridge bridge_{options_.bound, events_};
};

}  // namespace lumaxo::gtk::detail
