#pragma once

// Small RAII and waiting helpers around GStreamer/GLib C objects. Internal
// to the webrtc adapter.

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "shell/error.h"

namespace qel::webrtc {

struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Makes sure GStreamer is initialised, once per process.
void ensureGstInit();

// A GstPromise whose reply can be awaited with a deadline. The reply state
// outlives this object when the stack answers late.
class PromiseWait {
 public:
  PromiseWait();
  ~PromiseWait();
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* promise() const { return promise_; }

  // The reply (a copy), or an error when the promise was interrupted,
  // expired, carried an "error" field, or no answer came by the deadline.
  Result<StructurePtr> Wait(std::chrono::milliseconds deadline, const char* what);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;              // guarded by mu
    GstPromiseResult result{};      // guarded by mu
    GstStructure* reply = nullptr;  // guarded by mu
    ~State() {
      if (reply) gst_structure_free(reply);
    }
  };
  static void changed(GstPromise* p, gpointer data);

  std::shared_ptr<State> st_;
  GstPromise* promise_;
};

std::string factoryName(GstElement* e);

}  // namespace qel::webrtc
