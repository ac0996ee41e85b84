#include <vector>

#include "platform/linux/webrtc/handles.h"
#include "shell/log.h"

namespace qel::webrtc {
namespace {

// All on webrtcbin's data-channel thread; each posts to the event thread.
void onOpen(GstWebRTCDataChannel*, gpointer p) {
  auto* ch = static_cast<ChannelCore*>(p);
  ch->core->Post([ch] {
    std::function<void()> f;
    {
      std::lock_guard lock(ch->mu);
      if (ch->closeReported) return;
      f = ch->onOpen;
    }
    if (f) f();
  });
}

void onClose(GstWebRTCDataChannel*, gpointer p) {
  auto* ch = static_cast<ChannelCore*>(p);
  ch->core->Post([ch] { ch->ReportClose(); });
}

void onError(GstWebRTCDataChannel*, GError* err, gpointer p) {
  auto* ch = static_cast<ChannelCore*>(p);
  logf("webrtc: kanal %s: %s", ch->label.c_str(), err ? err->message : "hata");
}

void deliver(ChannelCore* ch, bool text, std::vector<uint8_t> bytes) {
  ch->core->Post([ch, text, bytes = std::move(bytes)] {
    std::function<void(bool, std::span<const uint8_t>)> f;
    {
      std::lock_guard lock(ch->mu);
      if (ch->closeReported) return;
      f = ch->onMessage;
    }
    if (f) f(text, bytes);
  });
}

void onString(GstWebRTCDataChannel*, gchar* s, gpointer p) {
  std::string_view v = s ? s : "";
  deliver(static_cast<ChannelCore*>(p), true, std::vector<uint8_t>(v.begin(), v.end()));
}

void onData(GstWebRTCDataChannel*, GBytes* b, gpointer p) {
  gsize n = 0;
  const auto* d = b ? static_cast<const uint8_t*>(g_bytes_get_data(b, &n)) : nullptr;
  deliver(static_cast<ChannelCore*>(p), false, std::vector<uint8_t>(d, d + n));
}

void onLow(GstWebRTCDataChannel*, gpointer p) {
  auto* ch = static_cast<ChannelCore*>(p);
  ch->core->Post([ch] {
    std::function<void()> f;
    {
      std::lock_guard lock(ch->mu);
      if (ch->closeReported) return;
      f = ch->onLow;
    }
    if (f) f();
  });
}

class ChannelHandle final : public DataChannel {
 public:
  ChannelHandle(std::shared_ptr<Core> core, std::shared_ptr<ChannelCore> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}

  std::string Label() const override { return ch_->label; }

  ChannelState ReadyState() const override {
    {
      std::lock_guard lock(ch_->mu);
      if (ch_->closeReported) return ChannelState::Closed;
    }
    if (core_->IsClosing()) return ChannelState::Closed;
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(ch_->dc, "ready-state", &st, nullptr);
    switch (st) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return ChannelState::Open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return ChannelState::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return ChannelState::Closed;
      default:
        return ChannelState::Connecting;
    }
  }

  Result<void> SendText(std::string_view text) override {
    if (auto r = sendable(); !r) return r;
    GError* err = nullptr;
    std::string copy(text);  // the C API wants a terminated string
    if (!gst_webrtc_data_channel_send_string_full(ch_->dc, copy.c_str(), &err)) return failed(err);
    core_->liveness.Sent(std::chrono::steady_clock::now());
    return ok();
  }

  Result<void> SendBinary(std::span<const uint8_t> data) override {
    if (auto r = sendable(); !r) return r;
    GError* err = nullptr;
    GBytes* b = g_bytes_new(data.data(), data.size());
    bool sent = gst_webrtc_data_channel_send_data_full(ch_->dc, b, &err);
    g_bytes_unref(b);
    if (!sent) return failed(err);
    core_->liveness.Sent(std::chrono::steady_clock::now());
    return ok();
  }

  uint64_t BufferedAmount() const override {
    guint64 n = 0;
    g_object_get(ch_->dc, "buffered-amount", &n, nullptr);
    return n;
  }

  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    g_object_set(ch_->dc, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }

  void OnOpen(std::function<void()> f) override { set(ch_->onOpen, std::move(f)); }
  void OnClose(std::function<void()> f) override { set(ch_->onClose, std::move(f)); }
  void OnMessage(std::function<void(bool, std::span<const uint8_t>)> f) override {
    set(ch_->onMessage, std::move(f));
  }
  void OnBufferedAmountLow(std::function<void()> f) override { set(ch_->onLow, std::move(f)); }

 private:
  template <typename F>
  void set(F& slot, F f) {
    std::lock_guard lock(ch_->mu);
    slot = std::move(f);
  }

  Result<void> sendable() const {
    if (ReadyState() != ChannelState::Open) return fail("channel " + ch_->label + " is not open");
    return ok();
  }

  static Result<void> failed(GError* err) {
    std::string msg = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return fail(msg);
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<ChannelCore> ch_;
};

}  // namespace

Result<std::shared_ptr<DataChannel>> createDataChannel(const std::shared_ptr<Core>& core,
                                                       const std::string& label) {
  if (core->IsClosing()) return fail("peer connection is closed");
  // Ordered and reliable: no retransmission or lifetime limit.
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstWebRTCDataChannel* dc = nullptr;
  g_signal_emit_by_name(core->webrtc, "create-data-channel", label.c_str(), opts, &dc);
  gst_structure_free(opts);
  if (!dc) return fail("could not create data channel " + label);

  auto ch = std::make_shared<ChannelCore>();
  ch->core = core.get();
  ch->dc = dc;
  ch->label = label;
  g_signal_connect(dc, "on-open", G_CALLBACK(onOpen), ch.get());
  g_signal_connect(dc, "on-close", G_CALLBACK(onClose), ch.get());
  g_signal_connect(dc, "on-error", G_CALLBACK(onError), ch.get());
  g_signal_connect(dc, "on-message-string", G_CALLBACK(onString), ch.get());
  g_signal_connect(dc, "on-message-data", G_CALLBACK(onData), ch.get());
  g_signal_connect(dc, "on-buffered-amount-low", G_CALLBACK(onLow), ch.get());
  {
    std::lock_guard lock(core->mu);
    core->channels.push_back(ch);
  }
  return std::make_shared<ChannelHandle>(core, std::move(ch));
}

}  // namespace qel::webrtc
