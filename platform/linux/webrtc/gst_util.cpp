#include "platform/linux/webrtc/gst_util.h"

#include <mutex>

namespace qel::webrtc {

void ensureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

PromiseWait::PromiseWait() : st_(std::make_shared<State>()) {
  promise_ = gst_promise_new_with_change_func(
      &PromiseWait::changed, new std::shared_ptr<State>(st_),
      [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
}

PromiseWait::~PromiseWait() {
  gst_promise_unref(promise_);
}

// Runs on whichever thread resolves the promise (webrtcbin's own), outside
// the promise's lock.
void PromiseWait::changed(GstPromise* p, gpointer data) {
  auto& st = *static_cast<std::shared_ptr<State>*>(data);
  GstPromiseResult r = gst_promise_wait(p);  // already resolved: returns at once
  const GstStructure* reply = r == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
  std::lock_guard lock(st->mu);
  st->result = r;
  st->reply = reply ? gst_structure_copy(reply) : nullptr;
  st->done = true;
  st->cv.notify_all();
}

Result<StructurePtr> PromiseWait::Wait(std::chrono::milliseconds deadline, const char* what) {
  std::unique_lock lock(st_->mu);
  if (!st_->cv.wait_for(lock, deadline, [&] { return st_->done; }))
    return std::unexpected(Error(std::string(what) + ": no answer from webrtcbin"));
  if (st_->result != GST_PROMISE_RESULT_REPLIED)
    return std::unexpected(Error(std::string(what) + ": interrupted"));
  if (!st_->reply) return StructurePtr(gst_structure_new_empty("empty"));
  if (gst_structure_has_field(st_->reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(st_->reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string msg = std::string(what) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
    return std::unexpected(Error(msg));
  }
  StructurePtr out(st_->reply);
  st_->reply = nullptr;
  return out;
}

std::string factoryName(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  if (!f) return {};
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
}

}  // namespace qel::webrtc
