#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "update/fetch.h"
#include "update/installer.h"

namespace qel::test {

// An installer that downloads for real (into a file the test names) and
// then, instead of replacing anything, calls quit; records the pages it was
// asked to open. Tests that include this link qel_update.
class FakeInstaller : public update::Installer {
 public:
  explicit FakeInstaller(std::string target) : target_(std::move(target)) {}

  Result<void> applyUpdate(update::Cancellation& cancel, const UpdateInfo& info,
                           const update::Progress& progress,
                           const std::function<void()>& quit) override {
    if (auto d = update::download(cancel, info, target_, progress); !d) return d;
    quit();
    return ok();
  }
  void openURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  std::string PackageManaged() const override {
    std::lock_guard lock(mu_);
    return managed_;
  }

  void SetPackageManaged(std::string path) {
    std::lock_guard lock(mu_);
    managed_ = std::move(path);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  const std::string target_;
  mutable std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::string managed_;              // guarded by mu_
};

}  // namespace qel::test
