#include "platform/linux/gtk/file_picker.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtk/gtk.h>

#include "platform/linux/gtk/ui_queue.h"
#include "shell/log.h"

namespace qel::gtk {

namespace {

// Shared by the waiting task and the dialog's callbacks on the UI thread; a
// late answer after the waiter gave up lands here harmlessly.
struct Pick {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;               // guarded by mu
  std::vector<std::string> paths;  // guarded by mu

  void finish(std::vector<std::string> p) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      paths = std::move(p);
    }
    cv.notify_all();
  }
};

// The visible host window, so the dialog stacks above it (also above the
// panel, which stays above other windows).
GtkWindow* hostWindow() {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !GTK_IS_DIALOG(w) &&
        g_strcmp0(gtk_window_get_title(w), "Temrik") == 0) {
      found = w;
      break;
    }
  }
  g_list_free(tops);
  return found;
}

struct OpenDialog {
  GtkFileChooserNative* dialog;
  std::shared_ptr<Pick> pick;
};

// The dialogs shown and not yet answered. UI thread only.
std::vector<OpenDialog*>& openDialogs() {
  static auto* open = new std::vector<OpenDialog*>();
  return *open;
}

void forget(OpenDialog* od) {
  auto& open = openDialogs();
  std::erase(open, od);
  g_signal_handlers_disconnect_by_data(od->dialog, od);
  g_object_unref(od->dialog);
  delete od;
}

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // UI thread.
  auto* od = static_cast<OpenDialog*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      if (char* p = g_file_get_path(G_FILE(l->data))) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  od->pick->finish(std::move(paths));
  forget(od);
}

void showDialog(const std::string& title, std::shared_ptr<Pick> pick) {
  // UI thread.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), hostWindow(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Aç", "_Vazgeç");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* od = new OpenDialog{dialog, std::move(pick)};
  openDialogs().push_back(od);
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), od);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void closeFileDialogs() {
  const std::vector<OpenDialog*> open = openDialogs();
  for (OpenDialog* od : open) {
    g_signal_handlers_disconnect_by_data(od->dialog, od);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(od->dialog));
    od->pick->finish({});
    forget(od);
  }
}

std::vector<std::string> FilePicker::PickFiles(const std::string& title) {
  if (onUiThread()) {
    logLine("dosya seçici arayüz iş parçacığından çağrıldı");
    return {};
  }
  if (!uiLoopRunning()) return {};
  auto pick = std::make_shared<Pick>();
  uiQueue().Post([title, pick] {
    if (uiLoopRunning())
      showDialog(title, pick);
    else
      pick->finish({});
  });
  std::unique_lock lock(pick->mu);
  while (!pick->done) {
    pick->cv.wait_for(lock, std::chrono::milliseconds(200));
    // The window is gone and nobody will answer.
    if (!pick->done && !uiLoopRunning()) return {};
  }
  return pick->paths;
}

}  // namespace qel::gtk
