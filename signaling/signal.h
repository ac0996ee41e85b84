#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shell/task.h"
#include "signaling/signal_link.h"

typedef struct _GMainContext GMainContext;
typedef struct _GProxyResolver GProxyResolver;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qel {

// Delay before the next attempt after the failed attempt number n (from 0
// within one series of failures): min(15 s, 1 s × 1.6^n), whole milliseconds.
std::chrono::milliseconds reconnectDelay(int n);

// The intervals of the connection loop. Tests shorten them; the defaults are
// the product's.
struct SignalTiming {
  std::function<std::chrono::milliseconds(int)> retryDelay = reconnectDelay;
  std::chrono::milliseconds afterLoss{1000};   // wait after a lost connection
  std::chrono::milliseconds pingEvery{25000};  // keep-alive, from the opening
  std::chrono::milliseconds handshakeTimeout{45000};
  // Times the reconnect waits and the keep-alive. Null: the signaling
  // thread's own context, on the system clock. Tests pass a ManualSequence
  // (which must outlive Run); its tasks only wake the signaling thread or
  // Send.
  Sequence* timers = nullptr;
};

// A proxy resolver built from the standard variables (http_proxy, https_proxy,
// all_proxy, no_proxy, also in capitals), so that a proxy works without a
// desktop proxy service. "ws" goes through the http proxy, "wss" through the
// https proxy; all_proxy is the fallback. Returns null when no proxy is set
// (a direct connection). The caller owns the reference.
GProxyResolver* proxyResolverFromEnv();

// The WebSocket client for the signaling server (libsoup 3). Run owns a GLib
// main context of its own on the calling thread; all libsoup objects live on
// that thread. Send and Stop hand their work to it.
//
// No subprotocol, no extensions, no limit on incoming message size, no read
// time-out; text and binary messages are both decoded as JSON and anything
// that is not a JSON object is skipped. TLS uses the system trust store
// (glib-networking).
class Signal : public SignalLink {
 public:
  explicit Signal(std::string url, SignalTiming timing = {});
  ~Signal() override;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void SetHandlers(Handlers h) override;
  void Run() override;
  // True when the message was handed to the open connection; the write
  // itself happens on the signaling thread, in the order of the Send calls.
  bool Send(const json& msg) override;
  // Also cuts a connection attempt or a reconnect wait short: once stopped
  // there is nothing left to wait for.
  void Stop() override;
  bool isStopped() const override;
  bool Connected() const override;

  const std::string& url() const { return url_; }

 private:
  struct Attempt;
  bool connectOnce(void* session, std::string& err);
  void readLoop();
  // Waits d on the timers, or until Stop. `first` runs once the wait's timer
  // is set, so that whoever watches it can rely on the timer being there.
  void wait(std::chrono::milliseconds d, const std::function<void()>& first);
  void flush();      // signaling thread
  void closeConn();  // signaling thread
  void callSafely(const char* what, const std::function<void()>& f);

  const std::string url_;
  const SignalTiming timing_;
  Handlers h_;                  // set before Run, then read-only
  Sequence* timers_ = nullptr;  // signaling thread, while Run runs

  mutable std::mutex mu_;
  SoupWebsocketConnection* conn_ = nullptr;  // guarded by mu_; used on the signaling thread only
  bool stopped_ = false;                     // guarded by mu_
  GMainContext* ctx_ = nullptr;              // guarded by mu_; set while Run runs
  void* cancel_ = nullptr;                   // guarded by mu_; GCancellable of the attempt
  std::deque<std::string> out_;              // guarded by mu_; written in order
  bool flushPosted_ = false;                 // guarded by mu_
  std::thread::id runThread_;                // guarded by mu_; the thread inside Run
};

}  // namespace qel
