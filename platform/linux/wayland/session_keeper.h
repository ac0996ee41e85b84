#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/error.h"

namespace qel::wayland {

class MutterDesktop;
class MutterSession;

// The compositor's session of one viewer session, kept across monitor
// changes: the compositor (43) closes every monitor stream, and the session
// with it, when its monitors change (a new mode, a turn, a monitor added);
// the keeper then opens a new session, which becomes the desktop's current
// one (capture, input and the clipboard follow it). A close that no monitor
// change follows at once (the compositor gone, PipeWire gone, the local
// user stopping the sharing) is final, even a moment after another change:
// `lost` runs, once.
class SessionKeeper : public std::enable_shared_from_this<SessionKeeper> {
 public:
  // Runs a task on a thread that may block (never `qel-mutter`); false
  // when it could not be queued.
  using Post = std::function<bool(std::function<void()>)>;

  // Opens the first session and warms up its input. Any thread but
  // `qel-mutter`; blocks up to a few seconds.
  static Result<std::shared_ptr<SessionKeeper>> Open(std::shared_ptr<MutterDesktop> desktop,
                                                     std::function<void()> lost, Post post);
  ~SessionKeeper();  // Stop()
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // Stops the current session; nothing is reopened afterwards. Idempotent;
  // any thread but `qel-mutter`.
  void Stop();

  // The session held now (null once stopped or lost). Any thread.
  std::shared_ptr<MutterSession> session();

 private:
  SessionKeeper(std::shared_ptr<MutterDesktop> desktop, std::function<void()> lost, Post post);
  void watch(const std::shared_ptr<MutterSession>& s);
  void reopen(std::chrono::steady_clock::time_point closedAt);  // on a Post thread
  void loseOnce();

  const std::shared_ptr<MutterDesktop> desktop_;
  const Post post_;
  std::mutex mu_;
  std::function<void()> lost_;                                   // guarded by mu_; run once
  std::shared_ptr<MutterSession> session_;                       // guarded by mu_
  bool stopped_ = false;                                         // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> reopened_;  // guarded by mu_
};

}  // namespace qel::wayland
