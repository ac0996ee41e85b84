#pragma once

#include <functional>
#include <string>

#include "shell/error.h"
#include "ui/ui.h"
#include "update/cancellation.h"
#include "update/fetch.h"

namespace qel::update {

// The platform's half of self-update: replacing the running installation
// with a downloaded one. One real implementation per platform
// (platform/linux/update), a fake in tests/support.
class Installer {
 public:
  virtual ~Installer() = default;

  // Finds the running installation, downloads info into a temporary folder
  // (download(), with progress), unpacks it, starts a separate process that
  // swaps the installations once this process has ended, and then calls
  // quit, which must end the process. Success exactly when that process was
  // started and quit was called. cancel aborts the download. Runs on the
  // attempt's task.
  virtual Result<void> applyUpdate(Cancellation& cancel, const UpdateInfo& info,
                                   const Progress& progress, const std::function<void()>& quit) = 0;

  // Opens a web address in the desktop's browser; does not wait, and a
  // failure is ignored. Any thread.
  virtual void openURL(const std::string& url) = 0;

  // Non-empty when a package manager owns this installation: it names the
  // program's path, and the host then offers no update of its own, since it
  // could not install one there.
  virtual std::string PackageManaged() const = 0;
};

}  // namespace qel::update
