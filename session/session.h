#pragma once

// One remote-support session with one authenticated viewer: the peer
// connection with its H.264 track and the "ctl" and "file" channels, the
// exchange of descriptions and candidates, the control channel protocol and
// the session's lifecycle (grace period, path report, the single end).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clip.h"
#include "input/input.h"
#include "input/local_lock.h"
#include "rtc/peer.h"
#include "shell/task.h"
#include "signaling/session.h"
#include "video/capturer.h"
#include "video/screen.h"
#include "video/video_pipe.h"

namespace qel {

// What a session is made of: the program passes the platform's pieces,
// tests pass fakes. makePeer, screens and capturers are required; the rest
// may be left empty.
struct SessionDeps {
  PeerFactory makePeer;
  ScreenLister screens;
  CapturerFactory capturers;
  // What the desktop must hold open for one session (a remote-desktop
  // session in the compositor, which capture, input and the clipboard go
  // through): made with the session, before its screens are listed, and
  // released at its end (the hold's deleter undoes it). Empty: nothing to
  // hold. A failure ends nothing: the session goes on without a picture or
  // remote input and the viewer is told ("screenOk" false). The signaling
  // thread; may block for a few seconds, never for a person's answer: a
  // desktop that asks the person first says so through `asking` and answers
  // later through `answered`.
  struct DesktopEvents {
    // The desktop ended the hold itself (the compositor went away): the
    // session ends ("desktop-lost"). Its own thread, once, without blocking.
    std::function<void()> lost;
    // The desktop shows the person at the computer a permission dialog:
    // called inside openDesktop, before it returns. Until the answer the
    // session lists no screen, shows no picture, tells the viewer
    // `viewerText` ("status") and the person `localText` (the window).
    std::function<void(const std::string& viewerText, const std::string& localText)> asking;
    // The answer, once, from the desktop's thread without blocking: an
    // empty reason means granted (screens are listed, the picture starts);
    // otherwise the session ends with `reason` ("desktop-denied",
    // "desktop-timeout", ...), `text` saying why in the log and the window.
    std::function<void(const std::string& reason, const std::string& text)> answered;
  };
  using DesktopOpener = std::function<Result<std::shared_ptr<void>>(DesktopEvents events)>;
  DesktopOpener openDesktop;
  // The folder received files go to; empty fails every incoming file.
  std::function<std::string()> incomingDir;
  // The shared input dispatcher; null means remote input is off.
  std::shared_ptr<Input> input;
  // The process's lock on local input; null refuses every lock request.
  std::shared_ptr<LocalLock> lock;
  // Starts the clipboard synchronisation of a session whose control channel
  // opened; empty means no clipboard.
  ClipStarter startClip;
  // Why this desktop has no shared clipboard (told to the viewer in
  // "hello"); empty when startClip is set or nothing needs saying.
  std::string clipUnavailable;
  // How often the session logs its remote input activity.
  std::chrono::milliseconds inputLogEvery{3000};
  // How often the viewer is told what the picture fits into ("link"): each
  // tick sends it when it changed, and every linkRepeat ticks anyway.
  std::chrono::milliseconds linkEvery{1000};
  int linkRepeat = 5;
  // Offer loopback candidates (tests and same-machine viewers).
  bool loopback = false;
  LivenessTimeouts liveness;
  // How long a "disconnected" connection may stay so before the session
  // ends, how long after "connected" the path is reported, and how long
  // after end() the connection is closed.
  std::chrono::milliseconds grace{15000};
  std::chrono::milliseconds pathDelay{1500};
  std::chrono::milliseconds closeDelay{200};
  // Blocking calls into the desktop (starting the clipboard synchronisation,
  // writing the viewer's clipboard); one pool per process. Empty: the
  // factory makes one. Sessions use it only while the factory (or whoever
  // passed it) keeps it.
  std::shared_ptr<BlockingPool> blocking;
  // The sequence each new session runs its timers on. Empty: a named thread
  // of its own per session ("qel-sess-<n>"), kept and joined by the factory.
  std::function<std::shared_ptr<Sequence>()> sequence;
};

class SessionThreads;

class RtcSessionFactory : public SessionFactory {
 public:
  explicit RtcSessionFactory(SessionDeps deps);
  // Joins the sessions' threads; a close still waiting on one is dropped
  // (the connection then closes as its last owner lets go of it).
  ~RtcSessionFactory() override;
  // Signaling thread, inside the handling of "auth".
  Result<std::shared_ptr<Session>> newSession(SessionHost& host, const std::string& sid,
                                              const std::string& peer,
                                              const std::vector<IceServer>& ice) override;

 private:
  SessionDeps deps_;
  std::unique_ptr<SessionThreads> threads_;  // only when deps_.sequence is empty
};

}  // namespace qel
