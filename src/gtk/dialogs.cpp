// Message boxes and file choosers, shown modally for a caller on any thread.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "gtk/detail/guard.h"
#include "gtk/detail/shell.h"
#include "gtk/gtk_shell.h"
#include "logger/logger.h"

namespace lumaxo::gtk {
namespace detail {

// A hidden or absent main window gives no parent, so the dialog stands on its own.
GtkWindow* GtkShell::dialogParent() const {
  return window_ != nullptr && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
}

void GtkShell::modal(const std::function<GtkWidget*()>& build,
                     const std::function<void(GtkWidget*, int)>& collect) {
  // On the UI thread, gtk_dialog_run spins a nested loop until a response arrives; collect reads
  // the dialog before it is destroyed.
  if (onUiThread()) {
    GtkWidget* dialog = build();
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    collect(dialog, response);
    gtk_widget_destroy(dialog);
    return;
  }
  // Off the UI thread: show the dialog there without a nested loop and wait
  // here for its answer.
  struct Job {
    // Job lives on the caller's stack, which stays valid because this thread waits below until the
    // response handler has set done.
    const std::function<void(GtkWidget*, int)>* collect = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.collect = &collect;
  // onUi returns once the dialog is built and presented, not once it is answered; the wait below
  // covers the answer.
  onUi([&] {
    GtkWidget* dialog = build();
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* job = static_cast<Job*>(data);
                       // collect runs before the destroy so it can still read the chooser's state.
                       Guarded("dialog", [&] { (*job->collect)(GTK_WIDGET(d), response); });
                       gtk_widget_destroy(GTK_WIDGET(d));
                       {
                         // done is set under the lock, so the waiter cannot test it between the
                         // set and the notify and then sleep for good.
                         std::lock_guard lock(job->mu);
                         job->done = true;
                       }
                       job->cv.notify_one();
                     }),
                     &job);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  std::unique_lock lock(job.mu);
  // The predicate also covers a notify that comes before this wait begins.
  job.cv.wait(lock, [&] { return job.done; });
}

void GtkShell::MessageDialog(shell::DialogKind kind, std::string_view title,
                             std::string_view text) {
  // Owned copies give the GTK calls the null-terminated strings they need, which the views do not
  // promise.
  std::string titleText(title), body(text);
  // What the user was told stays in the diagnostic log once the dialog is gone.
  logger::Info(kind == shell::DialogKind::Error ? "error dialog: " : "dialog: ",
               logger::EscapeControls(titleText.empty() ? body : titleText + ": " + body));
  modal(
      [&] {
        // The body goes through "%s", so any percent signs in it are shown as they are instead of
        // being read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(
            dialogParent(),
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            kind == shell::DialogKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
            "%s", body.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), titleText.c_str());
        return dialog;
      },
      [](GtkWidget*, int) {});
}

shell::PathsResult GtkShell::fileDialog(GtkFileChooserAction action,
                                        const shell::FileDialogOptions& options, bool multiple) {
  shell::PathsResult result;
  modal(
      [&] {
        // The accept button's label follows the action: Save, Select, or Open for anything else.
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                             : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                               : "_Open";
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(options.title.c_str(), dialogParent(), action, "_Cancel",
                                        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
        // Only the save and folder choosers are given the create-folder setting.
        if (action != GTK_FILE_CHOOSER_ACTION_OPEN) {
          gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
        }
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        }
        // GTK opens on "Recent", where a typed folder path does nothing:
        // start in the home folder instead.
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        if (!options.defaultFilename.empty()) {
          gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
        }
        for (const shell::FileFilter& f : options.filters) {
          // Each FileFilter becomes one named filter with a single glob pattern.
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.label.c_str());
          gtk_file_filter_add_pattern(filter, f.pattern.c_str());
          gtk_file_chooser_add_filter(chooser, filter);
        }
        return dialog;
      },
      [&](GtkWidget* dialog, int response) {
        // Cancel or closing leaves both the paths and the error empty, so a cancel stays apart
        // from a failure.
        if (response != GTK_RESPONSE_ACCEPT) return;
        // The list and each of its strings are newly allocated; each string is copied into the
        // result and freed, then the list is freed.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f != nullptr; f = f->next) {
          result.value.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
        // Accepted with no path at all counts as an error.
        if (result.value.empty()) result.error = "the dialog gave no path";
      });
  return result;
}

shell::PathResult GtkShell::SaveFileDialog(const shell::FileDialogOptions& options) {
  // Only the first path is kept; a cancel gives an empty path and no error.
  shell::PathsResult r = fileDialog(GTK_FILE_CHOOSER_ACTION_SAVE, options, false);
  return {r.value.empty() ? std::string() : r.value.front(), r.error};
}

shell::PathResult GtkShell::ChooseFolderDialog(const shell::FileDialogOptions& options) {
  shell::PathsResult r = fileDialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false);
  return {r.value.empty() ? std::string() : r.value.front(), r.error};
}

shell::PathsResult GtkShell::OpenMultipleFilesDialog(const shell::FileDialogOptions& options) {
  return fileDialog(GTK_FILE_CHOOSER_ACTION_OPEN, options, true);
}

}  // namespace detail

void ShowStartupError(std::string_view text) {
  std::string body(text);
  // On standard error too: a dialog is easily missed, or answered unread.
  std::fprintf(stderr, "lumaxo: %s\n", body.c_str());
  std::fflush(stderr);
  // Without a display GTK cannot start, so standard error is the only report.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // After the destroy, the loop below handles pending events so the dialog really leaves the
  // screen before this returns.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace lumaxo::gtk
