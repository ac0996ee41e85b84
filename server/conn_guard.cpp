/*
 * Wraps a connection's GIOStream so that bytes read through it pass GuardState::see before the
 * reader gets them, while output goes straight to the base stream. QelGuardIO owns a
 * QelGuardInput, and that owns the parse state: first HTTP headers, then WebSocket frame headers
 * once a request asks for the upgrade. An oversized message sets tripped; reads then report
 * would-block, an idle callback tells the owner, and only after that does a non-blocking read
 * return the end of the stream. The state has no lock, so reads, callbacks and the accessors at
 * the end must share one thread.
 */
#include "server/conn_guard.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace qel::server {

namespace {

// What the guard has learnt about the bytes so far.
struct GuardState {
  // Filled in by NewGuardedStream after construction, like released and pendingSinceUs; until then
  // the defaults apply.
  GuardLimits limits;
  std::function<void()> released;
  std::function<void()> tooBig;
  // Plain HTTP: where the end of the current request's headers is.
  bool websocket = false;
  // While false, between two requests, no header deadline runs, so an idle keep-alive connection
  // is not timed out here.
  bool pending = true;  // a request's headers have begun (or the connection is new)
  // Monotonic clock, in microseconds. NewGuardedStream must set it, because pending starts out
  // true and a zero start would soon count as timed out.
  int64_t pendingSinceUs = 0;
  std::string head;
  int matched = 0;  // characters of "\r\n\r\n" seen at the end of head
  // WebSocket: the frame being read.
  unsigned char frame[14] = {};
  // Header bytes held in frame; back to 0 once a header is complete, so a header split over
  // several reads resumes where it stopped.
  size_t frameLen = 0;
  uint64_t payloadLeft = 0;
  // Payload announced so far by the data frames of the current message; control frames leave it
  // alone because they may come between fragments.
  uint64_t messageBytes = 0;
  uint64_t sinceTake = 0;
  // Set by frameHeader and never cleared: from then on no further payload reaches the reader.
  bool tripped = false;
  bool tooBigDue = false;
  bool ended = false;       // reported: reads see the end of the stream now
  GSource* wake = nullptr;  // what libsoup waits on while tripped

  // Called on upgrade, on close and at finalise, in whatever order these come. The callback is
  // moved out and cleared before it runs, so a later or nested call finds nothing and returns.
  void release() {
    if (!released) return;
    auto r = std::move(released);
    released = nullptr;
    r();
  }
  // Widened before multiplying: as a 32-bit int the product would overflow for time-outs above
  // 2,147,483 ms.
  int64_t deadlineUs() const { return pendingSinceUs + int64_t(limits.headerTimeoutMs) * 1000; }
  bool timedOut() const { return !websocket && pending && g_get_monotonic_time() > deadlineUs(); }

  // The end of one request's headers.
  void headersEnded() {
    std::string lower(head.size(), '\0');
    std::transform(head.begin(), head.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The leading newline ties the match to the start of a line, so "X-Upgrade:" or "Connection:
    // Upgrade" does not count. Only the first such line is examined, up to its own newline.
    const auto up = lower.find("\nupgrade:");
    if (up != std::string::npos &&
        lower.substr(up, lower.find('\n', up + 1) - up).find("websocket") != std::string::npos) {
      websocket = true;
      release();
    }
    // Resetting here lets a keep-alive connection start its next request with an empty head and a
    // full size allowance.
    head.clear();
    matched = 0;
    pending = false;
  }

  // One frame's header is complete.
  void frameHeader() {
    const bool fin = frame[0] & 0x80;
    // Opcodes 8 to 15 have this bit set: 0x89, a final ping, is control, while 0x81, a final text
    // frame, is not.
    const bool control = frame[0] & 0x08;
    uint64_t len = frame[1] & 0x7f;
    if (len == 126) {
      // Extended lengths are big-endian: the bytes 0x0F 0xA0 give 15 * 256 + 160 = 4000.
      len = (uint64_t(frame[2]) << 8) | frame[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | frame[i];
    }
    frameLen = 0;
    payloadLeft = len;
    sinceTake += len;
    if (!control) {
      messageBytes += len;
      // Judged from the announced length, before the payload is read. With the default limit of
      // 65536, three fragments of 30000 bytes add up to 30000, 60000 and 90000, so the third
      // header trips the guard. The check precedes the reset for fin, otherwise a message in a
      // single frame would escape it.
      if (messageBytes > limits.maxMessage) tripped = true;
      if (fin) messageBytes = 0;
    }
    // Control frames alone, with no message between them, are bounded too.
    if (sinceTake > 2 * limits.maxMessage + 4096) tripped = true;
  }

  // Bytes the current header needs in total, known only once its second byte is in. A masked frame
  // of 3000 bytes needs 2 + 2 + 4 = 8; the largest, 2 + 8 + 4 = 14, is what frame has room for.
  size_t frameHeaderSize() const {
    if (frameLen < 2) return 2;
    const int len7 = frame[1] & 0x7f;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((frame[1] & 0x80) ? 4 : 0);
  }

  // Looks at n bytes read; false when the connection must end.
  bool see(const unsigned char* p, size_t n, GError** error) {
    size_t i = 0;
    while (i < n && !websocket) {
      if (!pending) {
        pending = true;
        pendingSinceUs = g_get_monotonic_time();
      }
      const unsigned char ch = p[i++];
      head += static_cast<char>(ch);
      static const char kEnd[] = "\r\n\r\n";
      // On a mismatch a '\r' may itself begin the terminator, so it counts as 1 and not 0. In
      // "\r\n\r\r\n\r\n" the count goes 1, 2, 3, 1, 2, 3, 4.
      matched =
          ch == static_cast<unsigned char>(kEnd[matched]) ? matched + 1 : (ch == '\r' ? 1 : 0);
      if (matched == 4) {
        headersEnded();
      } else if (head.size() > limits.maxHeaderBytes) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "headers too large");
        return false;
      }
    }
    while (i < n && !tripped) {
      if (payloadLeft > 0) {
        // Skips payload in one step without unmasking or copying it, and never past the current
        // frame, so the next byte looked at is the start of a header.
        const uint64_t take = std::min<uint64_t>(payloadLeft, n - i);
        payloadLeft -= take;
        i += static_cast<size_t>(take);
        continue;
      }
      frame[frameLen++] = p[i++];
      if (frameLen >= 2 && frameLen == frameHeaderSize()) frameHeader();
    }
    return true;
  }
};

}  // namespace

}  // namespace qel::server

// The GObject types, in C style as GLib expects them.
extern "C" {

// The parent has to stay the first member: GObject and guardInput treat a pointer to the one as a
// pointer to the other.
typedef struct {
  GInputStream parent;
  GInputStream* base;
  qel::server::GuardState* state;
} QelGuardInput;
typedef struct {
  GInputStreamClass parent_class;
} QelGuardInputClass;

static void qel_guard_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QelGuardInput, qel_guard_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              qel_guard_input_pollable_init))

typedef struct {
  // Owns a reference to both streams below; the input's state is reached through it when the
  // connection closes.
  GIOStream parent;
  GIOStream* base;
  GInputStream* input;
} QelGuardIO;
typedef struct {
  GIOStreamClass parent_class;
} QelGuardIOClass;

G_DEFINE_TYPE(QelGuardIO, qel_guard_io, G_TYPE_IO_STREAM)
}

namespace qel::server {
namespace {

QelGuardInput* guardInput(gpointer p) {
  return reinterpret_cast<QelGuardInput*>(p);
}

// Server thread: reports a message that grew too big, once, outside
// libsoup's read.
void scheduleTooBig(QelGuardInput* in) {
  GuardState* s = in->state;
  if (s->tooBigDue) return;
  s->tooBigDue = true;
  // Runs from the main loop, so the owner's callback may close the connection without re-entering
  // the read that tripped. The reference passed as user data keeps the state alive until the
  // callback is done.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        // The hub sends its close (1009) first; then libsoup is woken to read
        // the end of the stream and closes without waiting for the client.
        GuardState* s = guardInput(p)->state;
        if (s->tooBig) s->tooBig();
        // Set before the wake-up, so that the woken reader finds the end of the stream and not
        // another would-block.
        s->ended = true;
        if (s->wake) {
          // The source holds the stream: let go of it here, not at finalise.
          if (!g_source_is_destroyed(s->wake)) g_source_set_ready_time(s->wake, 0);
          g_source_unref(s->wake);
          s->wake = nullptr;
        }
        return G_SOURCE_REMOVE;
      },
      g_object_ref(in), g_object_unref);
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
}

gssize afterRead(QelGuardInput* in, void* buffer, gssize n, GError** error) {
  // The base's end of stream and its errors, would-block included, pass through unchanged with the
  // error it set.
  if (n <= 0) return n;
  GuardState* s = in->state;
  if (!s->see(static_cast<const unsigned char*>(buffer), static_cast<size_t>(n), error)) return -1;
  if (s->tripped) {
    scheduleTooBig(in);
    // The bytes just read are dropped. Would-block sends a polling reader back to wait on a
    // source, which is then the wake source, and leaves the connection open for the close message.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "message too big");
    return -1;
  }
  return n;
}

// Whether a read ends here: with an error set, or (*eof) at the end.
bool refuseEarly(QelGuardInput* in, GError** error, bool* eof = nullptr) {
  // Tested before tripped, which stays set after ended; the other way round the end would never be
  // reported.
  if (in->state->ended && eof) {
    *eof = true;
    return true;
  }
  if (in->state->tripped) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "message too big");
    return true;
  }
  if (in->state->timedOut()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "request headers too slow");
    return true;
  }
  return false;
}

}  // namespace
}  // namespace qel::server

extern "C" {

static gssize qel_guard_input_read(GInputStream* stream, void* buffer, gsize count,
                                   GCancellable* cancellable, GError** error) {
  auto* in = qel::server::guardInput(stream);
  // A blocking caller has no source to wait on, so a guard that has already tripped gives it a
  // final error instead of refuseEarly's would-block.
  if (in->state->tripped) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too big");
    return -1;
  }
  if (qel::server::refuseEarly(in, error)) return -1;
  const gssize n = g_input_stream_read(in->base, buffer, count, cancellable, error);
  return qel::server::afterRead(in, buffer, n, error);
}

static gboolean qel_guard_input_close(GInputStream*, GCancellable*, GError**) {
  return TRUE;  // the base closes with the connection
}

static void qel_guard_input_finalize(GObject* object) {
  auto* in = qel::server::guardInput(object);
  // Covers a connection dropped without a close; it must come before the state is deleted.
  in->state->release();
  if (in->state->wake) g_source_unref(in->state->wake);
  delete in->state;
  g_clear_object(&in->base);
  G_OBJECT_CLASS(qel_guard_input_parent_class)->finalize(object);
}

static void qel_guard_input_class_init(QelGuardInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qel_guard_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = qel_guard_input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = qel_guard_input_close;
}

static void qel_guard_input_init(QelGuardInput* in) {
  in->base = nullptr;
  // GObject only zeroes instance memory and runs no C++ constructors, so the state with its
  // strings and functions is allocated separately and deleted in finalize.
  in->state = new qel::server::GuardState();
}

static gboolean qel_guard_input_is_readable(GPollableInputStream* stream) {
  auto* in = qel::server::guardInput(stream);
  // Ready here means that a read will not wait: it returns the end of the stream or the time-out
  // error at once.
  if (in->state->ended || in->state->timedOut()) return TRUE;
  if (in->state->tripped) return FALSE;
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(in->base));
}

static GSource* qel_guard_input_create_source(GPollableInputStream* stream,
                                              GCancellable* cancellable) {
  auto* in = qel::server::guardInput(stream);
  qel::server::GuardState* s = in->state;
  if (s->ended) {
    GSource* now = g_pollable_source_new(G_OBJECT(stream));
    g_source_set_ready_time(now, 0);
    return now;
  }
  if (s->tripped) {
    // Ready only once the hub has closed (see scheduleTooBig).
    if (s->wake) g_source_unref(s->wake);
    s->wake = g_pollable_source_new(G_OBJECT(stream));
    return g_source_ref(s->wake);
  }
  // The cancellable goes to the outer source alone, which fires when either the base or the
  // deadline child does.
  GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(in->base), nullptr);
  GSource* src = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  if (!s->websocket && s->pending) {
    const int64_t leftUs = std::max<int64_t>(0, s->deadlineUs() - g_get_monotonic_time());
    // Rounded up so that the timer fires after the deadline, which timedOut requires to be
    // strictly past: 2500 us left gives 3 ms, and none left gives 1 ms.
    GSource* deadline = g_timeout_source_new(static_cast<guint>(leftUs / 1000 + 1));
    // Only wakes the parent (whose read then reports the time-out).
    g_source_set_callback(
        deadline, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_add_child_source(src, deadline);
    g_source_unref(deadline);
  }
  return src;
}

static gssize qel_guard_input_read_nonblocking(GPollableInputStream* stream, void* buffer,
                                               gsize count, GError** error) {
  auto* in = qel::server::guardInput(stream);
  bool eof = false;
  if (qel::server::refuseEarly(in, error, &eof)) return eof ? 0 : -1;
  const gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(in->base),
                                                            buffer, count, nullptr, error);
  return qel::server::afterRead(in, buffer, n, error);
}

static void qel_guard_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->is_readable = qel_guard_input_is_readable;
  iface->create_source = qel_guard_input_create_source;
  iface->read_nonblocking = qel_guard_input_read_nonblocking;
}

static GInputStream* qel_guard_io_get_input(GIOStream* stream) {
  return reinterpret_cast<QelGuardIO*>(stream)->input;
}

static GOutputStream* qel_guard_io_get_output(GIOStream* stream) {
  return g_io_stream_get_output_stream(reinterpret_cast<QelGuardIO*>(stream)->base);
}

static gboolean qel_guard_io_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
  auto* io = reinterpret_cast<QelGuardIO*>(stream);
  // The place is given back as soon as closing starts, without waiting for finalise, which a
  // reference kept by AttachGuard can delay.
  qel::server::guardInput(io->input)->state->release();
  return g_io_stream_close(io->base, cancellable, error);
}

static void qel_guard_io_close_async(GIOStream* stream, int priority, GCancellable* cancellable,
                                     GAsyncReadyCallback callback, gpointer data) {
  auto* io = reinterpret_cast<QelGuardIO*>(stream);
  qel::server::guardInput(io->input)->state->release();
  // The task references the guarded stream, so it outlives the base's asynchronous close; the
  // callback drops the task after passing on the result.
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_io_stream_close_async(
      io->base, priority, cancellable,
      [](GObject* base, GAsyncResult* res, gpointer p) {
        GTask* task = G_TASK(p);
        GError* err = nullptr;
        if (g_io_stream_close_finish(G_IO_STREAM(base), res, &err))
          g_task_return_boolean(task, TRUE);
        else
          g_task_return_error(task, err);
        g_object_unref(task);
      },
      task);
}

static gboolean qel_guard_io_close_finish(GIOStream*, GAsyncResult* res, GError** error) {
  return g_task_propagate_boolean(G_TASK(res), error);
}

// GIOStream closes itself when its last reference goes, before this runs, and qel_guard_io_close
// needs both members then, so they are cleared no earlier.
static void qel_guard_io_finalize(GObject* object) {
  auto* io = reinterpret_cast<QelGuardIO*>(object);
  g_clear_object(&io->input);
  g_clear_object(&io->base);
  G_OBJECT_CLASS(qel_guard_io_parent_class)->finalize(object);
}

static void qel_guard_io_class_init(QelGuardIOClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qel_guard_io_finalize;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = qel_guard_io_get_input;
  io->get_output_stream = qel_guard_io_get_output;
  io->close_fn = qel_guard_io_close;
  io->close_async = qel_guard_io_close_async;
  io->close_finish = qel_guard_io_close_finish;
}

static void qel_guard_io_init(QelGuardIO* io) {
  io->base = nullptr;
  io->input = nullptr;
}
}

namespace qel::server {

GIOStream* NewGuardedStream(GIOStream* base, const GuardLimits& limits,
                            std::function<void()> released) {
  auto* in = static_cast<QelGuardInput*>(g_object_new(qel_guard_input_get_type(), nullptr));
  in->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
  in->state->limits = limits;
  in->state->released = std::move(released);
  in->state->pendingSinceUs = g_get_monotonic_time();
  auto* io = static_cast<QelGuardIO*>(g_object_new(qel_guard_io_get_type(), nullptr));
  io->base = G_IO_STREAM(g_object_ref(base));
  // Takes over the reference from g_object_new, so in is not unreferenced here.
  io->input = G_INPUT_STREAM(in);
  return G_IO_STREAM(io);
}

// The address object holds its own reference to the input, so the guard's counters stay readable
// for as long as the address lives, even after the guarded stream is gone.
void AttachGuard(GSocketAddress* remote, GIOStream* guarded) {
  g_object_set_data_full(G_OBJECT(remote), "qel-guard",
                         g_object_ref(reinterpret_cast<QelGuardIO*>(guarded)->input),
                         g_object_unref);
}

// The result is borrowed: it is valid while the address object lives and must not be unreferenced.
GInputStream* GuardOf(GSocketAddress* remote) {
  return remote ? static_cast<GInputStream*>(g_object_get_data(G_OBJECT(remote), "qel-guard"))
                : nullptr;
}

// Payload counts as soon as its frame header is read, so a frame announcing 3000 bytes adds all
// 3000 even if none has arrived yet.
uint64_t TakeFrameBytes(GInputStream* guard) {
  auto* s = guardInput(guard)->state;
  const uint64_t n = s->sinceTake;
  s->sinceTake = 0;
  return n;
}

// The function is kept until the state is deleted, so it must not own a reference to the guard, or
// neither would be freed.
void OnMessageTooBig(GInputStream* guard, std::function<void()> tooBig) {
  guardInput(guard)->state->tooBig = std::move(tooBig);
}

}  // namespace qel::server
