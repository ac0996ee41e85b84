#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

#include "shell/task.h"
#include "ui/native_window.h"

namespace qel {

// The user's download folder: the desktop's configured one (XDG user dirs),
// else "Downloads" in the home folder. Any thread.
std::string userDownloads();

// The incoming-files folder: "Temrik" inside userDownloads(). Each call
// creates it and any missing parents with mode 0755 (a failure is ignored)
// and returns its path. Any thread.
std::string downloadDir();

// Opens a folder in the desktop's file manager (xdg-open). Started without a
// shell and not waited for; a failure to start is logged and otherwise
// ignored. Any thread.
void openFolder(const std::string& path);

// Shows a file selected in the file manager through the session bus's
// org.freedesktop.FileManager1 service; where there is none, opens the
// file's folder instead. The bus call may block for seconds, so it runs on
// `pool`; this returns at once. Any thread.
void showInFolder(const std::string& path, BlockingPool& pool);

// A private connection to the session bus, or null when there is none. Not
// GIO's shared singleton: that one ends the whole process when the bus goes
// away, and it stays bound to the first address for good. Blocking; the
// caller closes and releases it.
GDBusConnection* openSessionBus();

// Starts argv[0] (looked up in PATH) with the given arguments, without a
// shell, detached: the child is not waited for and leaves no zombie.
bool spawnDetached(const std::vector<std::string>& argv);

namespace gtk {

// The Desktop seam over the functions above.
// `pool` runs the calls that may block and must outlive this.
class LinuxDesktop final : public Desktop {
 public:
  explicit LinuxDesktop(BlockingPool& pool) : pool_(pool) {}
  std::string DownloadDir() override { return downloadDir(); }
  void OpenFolder(const std::string& path) override { openFolder(path); }
  void ShowInFolder(const std::string& path) override { showInFolder(path, pool_); }

 private:
  BlockingPool& pool_;
};

}  // namespace gtk
}  // namespace qel
