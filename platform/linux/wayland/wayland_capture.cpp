#include "platform/linux/wayland/wayland_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "shell/log.h"

namespace qel::wayland {

namespace {

using Steady = std::chrono::steady_clock;

// A loop iteration never waits longer than this, so that the session's end
// (learnt on qel-mutter, not on this loop) is noticed soon.
constexpr int kMaxWaitMs = 50;
// How long the stream may take to connect and agree on a format before
// Next() reports it.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The compositor (43) closes a recorded monitor's stream, and its session,
// when the monitors change; the session is opened again (SessionKeeper)
// and the capture goes on in the new one. A stream that ended is given
// this long for the monitor change to be heard, and with one heard, this
// long for the new session to come.
constexpr auto kChangeBefore = std::chrono::seconds(2);
constexpr auto kLateChange = std::chrono::milliseconds(1000);
constexpr auto kSwapWait = std::chrono::seconds(5);

std::atomic<uint64_t> gDelivered{0};
std::atomic<uint64_t> gTaken{0};

class PipeWireCapturer final : public Capturer {
 public:
  PipeWireCapturer(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<MutterSession> session,
                   std::string connector, MutterStream stream, uint64_t generation)
      : desktop_(std::move(desktop)),
        connector_(std::move(connector)),
        session_(std::move(session)),
        stream_(std::move(stream)),
        generation_(generation) {}
  // Any other stream (the portal's): no session of ours to follow.
  explicit PipeWireCapturer(PipeWireSource source) : source_(std::move(source)) {
    stream_.node = source_.node;
    stream_.bounds = source_.bounds;
  }
  ~PipeWireCapturer() override {
    Close();
    if (source_.fd >= 0) close(source_.fd);  // never handed to a connection
  }

  Result<void> Open();
  Result<Frame> Next(std::chrono::nanoseconds timeout) override;
  void Close() override;

 private:
  // The stream's callbacks, on the thread iterating loop_ (Next's caller).
  static void onStateChanged(void* self, enum pw_stream_state old, enum pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* self, uint32_t id, const struct spa_pod* param);
  static void onProcess(void* self);
  static void onRemoveBuffer(void* self, pw_buffer* b);
  static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);

  // `swappable`: the end of the stream may be the compositor closing the
  // session for a monitor change, which a new session follows.
  void failWith(std::string why, bool swappable = true);
  enum class Swap { Done, Wait, No };
  // After a swappable error: records the monitor on the desktop's new
  // session once there is one (Done), or says whether to wait for it.
  Swap swapSession();
  void requeue(pw_buffer*& b);
  // Frame sanity: a buffer we can read as width x height pixels.
  bool usable(pw_buffer* b) const;
  ImageView view(pw_buffer* b) const;

  // The GNOME route's session the stream belongs to (null otherwise).
  const std::shared_ptr<MutterDesktop> desktop_;
  const std::string connector_;
  std::shared_ptr<MutterSession> session_;
  PipeWireSource source_;  // another route's stream; its fd is ours until the connection takes it
  MutterStream stream_;
  uint64_t generation_ = 0;

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* pw_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};

  std::string error_;  // set once; every later Next() returns it (unless swapped)
  bool swappable_ = false;
  Steady::time_point endedAt_;  // when error_ was set
  bool formatKnown_ = false;
  int width_ = 0;
  int height_ = 0;
  ChannelOrder order_ = ChannelOrder::BGRA;
  bool streaming_ = false;
  Steady::time_point openedAt_;
  pw_buffer* held_ = nullptr;     // handed out by the last Next()
  pw_buffer* pending_ = nullptr;  // the newest buffer not handed out yet
};

void PipeWireCapturer::failWith(std::string why, bool swappable) {
  if (!error_.empty()) return;
  error_ = std::move(why);
  swappable_ = swappable;
  endedAt_ = Steady::now();
  logf("wayland: ekran yakalama durdu: %s", error_.c_str());
}

PipeWireCapturer::Swap PipeWireCapturer::swapSession() {
  if (!desktop_) return Swap::No;
  std::shared_ptr<MutterSession> next = desktop_->Current();
  if (next && next != session_ && session_->Closed()) {
    Result<MutterStream> stream = next->Record(connector_);
    if (!stream) {
      logf("wayland: yeni oturumda ekran kaydedilemedi: %s", stream.error().message().c_str());
      return Swap::No;
    }
    next->SetShownBounds(session_->shownBounds());
    Close();
    session_ = std::move(next);
    stream_ = std::move(*stream);
    generation_ = session_->streamGeneration();
    error_.clear();
    swappable_ = false;
    formatKnown_ = false;
    streaming_ = false;
    Result<void> opened = Open();
    if (!opened) {
      failWith(opened.error().message(), false);
      return Swap::No;
    }
    logLine("wayland: ekran yakalama yeni oturumda sürüyor");
    return Swap::Done;
  }
  const auto waited = Steady::now() - endedAt_;
  const bool changed = desktop_->MonitorsChangedSince(endedAt_ - kChangeBefore);
  return waited < (changed ? kSwapWait : kLateChange) ? Swap::Wait : Swap::No;
}

void PipeWireCapturer::requeue(pw_buffer*& b) {
  if (b && pw_) pw_stream_queue_buffer(pw_, b);
  b = nullptr;
}

void PipeWireCapturer::onStateChanged(void* self, enum pw_stream_state, enum pw_stream_state state,
                                      const char* error) {
  auto* c = static_cast<PipeWireCapturer*>(self);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      c->failWith(std::string("PipeWire akışı hata verdi: ") + (error ? error : "?"));
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      c->failWith("PipeWire akışı kapandı");
      break;
    case PW_STREAM_STATE_STREAMING:
      c->streaming_ = true;
      break;
    case PW_STREAM_STATE_PAUSED:
      // The producer paused after it streamed: its node went away or
      // stopped (a stream stopped, a monitor removed).
      if (c->streaming_) c->failWith("ekran yayını durdu");
      break;
    default:
      break;
  }
}

void PipeWireCapturer::onParamChanged(void* self, uint32_t id, const struct spa_pod* param) {
  auto* c = static_cast<PipeWireCapturer*>(self);
  if (id != SPA_PARAM_Format || !param) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  const int w = static_cast<int>(info.size.width), h = static_cast<int>(info.size.height);
  if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
    c->failWith("desteklenmeyen piksel biçimi (" + std::to_string(info.format) + ")", false);
    return;
  }
  if (w <= 0 || h <= 0) {
    c->failWith("geçersiz ekran boyutu (" + std::to_string(w) + "x" + std::to_string(h) + ")",
                false);
    return;
  }
  if (c->formatKnown_ && (w != c->width_ || h != c->height_)) {
    // The monitor changed size (a new mode, a turn): frames of the new size
    // follow, and the pipeline rebuilds its encoder when it sees one.
    // Buffers of the old size are never handed out again: the held one is
    // released too, as the caller is inside Next() and done with it.
    logf("wayland: ekranın boyutu değişti (%dx%d → %dx%d)", c->width_, c->height_, w, h);
    c->requeue(c->pending_);
    c->requeue(c->held_);
  }
  c->formatKnown_ = true;
  c->width_ = w;
  c->height_ = h;
  c->order_ = ChannelOrder::BGRA;  // B, G, R, then padding or alpha: never read

  // Buffers in memory we can map: shared memory or plain pointers, never
  // GPU buffers.
  uint8_t buf[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  const spa_pod* params[1];
  // The buffer count is left to the compositor: asked for at most four, it
  // stopped delivering after a window closed (the screen kept showing it),
  // as it keeps some of them for itself.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(c->pw_, params, 1);
}

void PipeWireCapturer::onProcess(void* self) {
  auto* c = static_cast<PipeWireCapturer*>(self);
  // Only the newest buffer matters: older ones go straight back.
  while (pw_buffer* b = pw_stream_dequeue_buffer(c->pw_)) {
    if (!c->usable(b)) {
      pw_stream_queue_buffer(c->pw_, b);
      continue;
    }
    gDelivered.fetch_add(1, std::memory_order_relaxed);
    c->requeue(c->pending_);
    c->pending_ = b;
  }
}

void PipeWireCapturer::onRemoveBuffer(void* self, pw_buffer* b) {
  auto* c = static_cast<PipeWireCapturer*>(self);
  // A buffer PipeWire takes back (the stream ended or renegotiated) is
  // no longer ours to read or to queue.
  if (c->held_ == b) c->held_ = nullptr;
  if (c->pending_ == b) c->pending_ = nullptr;
}

void PipeWireCapturer::onCoreError(void* self, uint32_t id, int, int res, const char* message) {
  auto* c = static_cast<PipeWireCapturer*>(self);
  // An error on the core itself is the connection: PipeWire went away.
  if (id == PW_ID_CORE)
    c->failWith(std::string("PipeWire bağlantısı koptu: ") + (message ? message : "") + " (" +
                    std::to_string(res) + ")",
                false);
}

bool PipeWireCapturer::usable(pw_buffer* b) const {
  if (!formatKnown_ || !b->buffer || b->buffer->n_datas < 1) return false;
  const spa_data& d = b->buffer->datas[0];
  if (!d.data || !d.chunk) return false;
  if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return false;
  const size_t stride =
      d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(width_) * 4;
  if (stride < static_cast<size_t>(width_) * 4) return false;
  const size_t need = stride * static_cast<size_t>(height_);
  return d.chunk->size >= need && d.chunk->offset <= d.maxsize &&
         d.maxsize - d.chunk->offset >= need;
}

ImageView PipeWireCapturer::view(pw_buffer* b) const {
  const spa_data& d = b->buffer->datas[0];
  const size_t stride =
      d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(width_) * 4;
  return {static_cast<const uint8_t*>(d.data) + d.chunk->offset, width_, height_, stride, order_};
}

Result<void> PipeWireCapturer::Open() {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });

  loop_ = pw_loop_new(nullptr);
  if (!loop_) return fail("PipeWire döngüsü oluşturulamadı");
  // The loop stays entered on this thread until Close: PipeWire's data
  // thread then queues the stream's callbacks for our next iteration
  // instead of running them itself, on its own thread, between two Next()
  // calls.
  pw_loop_enter(loop_);
  // PipeWire locks every buffer it maps in memory by default (for audio
  // that must never page): for a screen that is the whole pool, 16 frames
  // of 8 MB at 1080p, faulted in and held resident by us even where the
  // compositor never draws; measured at about 130 ms of CPU per stream.
  context_ = pw_context_new(loop_, pw_properties_new("mem.allow-mlock", "false", nullptr), 0);
  if (!context_) return fail("PipeWire bağlamı oluşturulamadı");
  if (source_.fd >= 0) {
    // The connection owns the descriptor from here on, also when it fails.
    core_ = pw_context_connect_fd(context_, std::exchange(source_.fd, -1), nullptr, 0);
  } else {
    core_ = pw_context_connect(context_, nullptr, 0);
  }
  if (!core_) return fail("PipeWire'a bağlanılamadı");
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

  pw_ = pw_stream_new(core_, "qel-screen",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!pw_) return fail("PipeWire akışı oluşturulamadı");
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    e.remove_buffer = onRemoveBuffer;
    return e;
  }();
  pw_stream_add_listener(pw_, &streamListener_, &streamEvents, this);

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  spa_rectangle defSize = SPA_RECTANGLE(
      static_cast<uint32_t>(stream_.bounds.width() > 0 ? stream_.bounds.width() : 1920),
      static_cast<uint32_t>(stream_.bounds.height() > 0 ? stream_.bounds.height() : 1080));
  spa_rectangle minSize = SPA_RECTANGLE(1, 1);
  spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
  // Variable frame rate (a frame when the screen changes), at most 60 a
  // second: without a maximum of our own the producer picks one.
  spa_fraction variable = SPA_FRACTION(0, 1);
  spa_fraction defMax = SPA_FRACTION(60, 1);
  spa_fraction minMax = SPA_FRACTION(1, 1);
  spa_fraction maxMax = SPA_FRACTION(60, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defMax, &minMax, &maxMax)));
  const int r = pw_stream_connect(
      pw_, PW_DIRECTION_INPUT, stream_.node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
  if (r < 0) return fail("PipeWire akışına bağlanılamadı (" + std::to_string(r) + ")");
  openedAt_ = Steady::now();
  return ok();
}

Result<Frame> PipeWireCapturer::Next(std::chrono::nanoseconds timeout) {
  if (!error_.empty() && swappable_) {
    switch (swapSession()) {
      case Swap::Done:
        break;
      case Swap::Wait:
        // No picture while the new session comes; not a failure.
        std::this_thread::sleep_for(std::clamp<std::chrono::nanoseconds>(
            timeout, std::chrono::nanoseconds(0), std::chrono::milliseconds(kMaxWaitMs)));
        return Frame{};
      case Swap::No:
        swappable_ = false;
        break;
    }
  }
  if (!loop_) return fail(error_.empty() ? "yakalayıcı kapalı" : error_);
  if (!error_.empty()) return fail(error_);
  const Steady::time_point deadline = Steady::now() + timeout;
  for (;;) {
    std::string ended = source_.ended ? source_.ended() : std::string();
    if (!ended.empty()) {
      failWith(std::move(ended), false);
    } else if (session_ && session_->Closed()) {
      failWith("uzak masaüstü oturumu kapandı");
    } else if (session_ && session_->streamGeneration() != generation_) {
      failWith("ekran yayını değiştirildi ya da durduruldu", false);
    } else if (!formatKnown_ && Steady::now() - openedAt_ > kConnectTimeout) {
      failWith("ekran yayını başlamadı (PipeWire düğümü " + std::to_string(stream_.node) + ")",
               false);
    }
    if (!error_.empty() || pending_) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    // Even a spent timeout runs one non-blocking pass: whatever arrived
    // meanwhile is taken.
    const int waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kMaxWaitMs));
    const int n = pw_loop_iterate(loop_, waitMs);
    if (n < 0 && n != -EINTR)
      failWith("PipeWire döngüsü hata verdi (" + std::to_string(n) + ")", false);
    // A wait that ran out is not followed by another short one for the
    // rounding of the deadline: a still screen is one wake-up a call.
    if (!error_.empty() || pending_ || left.count() <= 0 || Steady::now() >= deadline) break;
  }
  if (!error_.empty()) {
    requeue(pending_);
    requeue(held_);
    if (swappable_) {
      // Possibly a monitor change: no picture for now, not a failure.
      if (swapSession() != Swap::No) return Frame{};
      swappable_ = false;
    }
    return fail(error_);
  }
  Frame f;
  if (pending_) {
    requeue(held_);
    held_ = std::exchange(pending_, nullptr);
    f.changed = true;
    gTaken.fetch_add(1, std::memory_order_relaxed);
  }
  if (held_) f.image = view(held_);
  return f;
}

void PipeWireCapturer::Close() {
  if (!loop_) return;
  requeue(pending_);
  requeue(held_);
  if (pw_) {
    spa_hook_remove(&streamListener_);
    pw_stream_disconnect(pw_);
    pw_stream_destroy(pw_);
    pw_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  if (context_) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
  pw_loop_leave(loop_);
  pw_loop_destroy(loop_);
  loop_ = nullptr;
}

}  // namespace

PipeWireCounts pipeWireCounts() {
  return {gDelivered.load(std::memory_order_relaxed), gTaken.load(std::memory_order_relaxed)};
}

Result<std::unique_ptr<Capturer>> createCapturer(std::shared_ptr<MutterDesktop> desktop,
                                                 const Screen& screen) {
  if (!desktop) return fail("masaüstü bağlantısı yok");
  std::shared_ptr<MutterSession> session = desktop->Current();
  if (!session) return fail("uzak masaüstü oturumu yok");
  Result<std::string> connector = desktop->ConnectorFor(screen);
  if (!connector) return std::unexpected(connector.error());
  Result<MutterStream> stream = session->Record(*connector);
  if (!stream) return std::unexpected(stream.error());
  session->SetShownBounds(screen.bounds);
  const uint64_t generation = session->streamGeneration();
  auto cap =
      std::make_unique<PipeWireCapturer>(std::move(desktop), std::move(session),
                                         std::move(*connector), std::move(*stream), generation);
  Result<void> opened = cap->Open();
  if (!opened) return std::unexpected(opened.error());
  return cap;
}

Result<std::unique_ptr<Capturer>> createPipeWireCapturer(PipeWireSource source) {
  auto cap = std::make_unique<PipeWireCapturer>(std::move(source));
  Result<void> opened = cap->Open();
  if (!opened) return std::unexpected(opened.error());
  return cap;
}

}  // namespace qel::wayland
