#pragma once

#include <mutex>
#include <vector>

#include "clipboard/clip.h"

namespace qel::test {

// Collects what a clipboard synchroniser sends to the viewer. Its send
// function runs on the synchroniser's pool; sent() from any thread.
class ClipOutbox {
 public:
  ClipSync::SendFn fn() {
    return [this](const json& m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
    };
  }
  std::vector<json> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<json> sent_;
};

}  // namespace qel::test
