/*
 * Installs itself as the log hook on construction and clears the hook on destruction, storing
 * messages in order in between. The mutex lets one thread log while another reads, and lines()
 * returns a copy.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/log.h"

namespace qel::test {

// Collects log messages (without the time stamp) while alive.
class LogCapture {
 public:
  LogCapture() {
    setLogHook([this](const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back(m);
    });
  }
  ~LogCapture() { setLogHook({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qel::test
