#pragma once

#include <string>

#include "platform/linux/update/install_folder.h"
#include "update/installer.h"

namespace qel::linux_update {

// Self-update of a self-contained installation folder (install_folder.h):
// download into a new "qel-update-*" folder of the system's temporary
// directory, unpack with libarchive, copy the installed folder's host.conf
// over the new one (an update keeps the team's configuration), and a /bin/sh
// script in a session of
// its own that waits for this process to end, swaps the folders with
// roll-back, starts the installed program and deletes the temporary folder.
class LinuxInstaller : public update::Installer {
 public:
  // programPath: the running program (default: runningProgram()).
  explicit LinuxInstaller(std::string programPath = runningProgramPath());

  Result<void> applyUpdate(update::Cancellation& cancel, const UpdateInfo& info,
                           const update::Progress& progress,
                           const std::function<void()>& quit) override;
  // Through the desktop's opener ("xdg-open"), else GIO's default handler;
  // never through a shell.
  void openURL(const std::string& url) override;
  std::string PackageManaged() const override;

 private:
  static std::string runningProgramPath();
  const std::string program_;
};

}  // namespace qel::linux_update
