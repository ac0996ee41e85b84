#pragma once

// The control channel "ctl" as a protocol, apart from the session that uses
// it: one JSON object per text message, long messages cut into "~part"
// pieces and joined again, and each message from the viewer decoded into a
// small record of its own before the one handler for its type sees it.
//
//   class MySession : public CtlHandler { ... };
//   ControlChannel ctl(dataChannel, mySession);
//   dataChannel->OnMessage([&](bool text, auto bytes) { if (text) ctl.OnText(...); });
//   ctl.Send(HelloMessage(screens, shown.id, inputOk, screenOk, locked, lockError));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_event.h"
#include "rtc/peer.h"
#include "shell/task.h"
#include "shell/util.h"
#include "video/screen.h"

namespace qel {

// Largest serialised control message sent whole; longer ones go in pieces.
inline constexpr size_t kCtlPieceBytes = 60000;

// Cuts text into pieces of at most max bytes without splitting a UTF-8
// character; the pieces joined give back the text byte for byte.
std::vector<std::string> splitUTF8(const std::string& text, size_t max);

// --- Messages from the viewer, decoded. A member that is missing or of the
// wrong type reads as empty, false or 0; only input events can fail to decode.

// "mm", "md", "mu", "wh", "kd", "ku", "combo".
struct CtlInput {
  InputEvent event;
};
// "bye": the viewer ends the session (its "reason" means nothing to us).
struct CtlBye {};
// "chat": the text cut to kMaxChatBytes on a character boundary.
struct CtlChat {
  std::string text;
};
// "clip": the members the clipboard synchroniser reads ("t", and "text" or
// "image" when they are texts), shared rather than copied on the way to the
// task that writes them.
struct CtlClip {
  std::shared_ptr<const json> msg;
};
// "clip-mode": on only when "on" is the boolean true.
struct CtlClipMode {
  bool on = false;
};
// "screen": show the listed screen with this ID.
struct CtlSelectScreen {
  std::string id;
};
// "screens-refresh": list the screens again.
struct CtlRefreshScreens {};
// "quality": a preset name.
struct CtlQuality {
  std::string name;
};
// "release": let go of every held key and button.
struct CtlRelease {};
// "block-local": lock local input only when "on" is the boolean true.
struct CtlBlockLocal {
  bool on = false;
};

// What the session does with each viewer message. Called by OnText on the
// thread that delivered the message, one message at a time; never with the
// channel's lock held.
class CtlHandler {
 public:
  virtual ~CtlHandler() = default;
  virtual void Handle(const CtlInput& m) = 0;
  virtual void Handle(const CtlBye& m) = 0;
  virtual void Handle(const CtlChat& m) = 0;
  virtual void Handle(const CtlClip& m) = 0;
  virtual void Handle(const CtlClipMode& m) = 0;
  virtual void Handle(const CtlSelectScreen& m) = 0;
  virtual void Handle(const CtlRefreshScreens& m) = 0;
  virtual void Handle(const CtlQuality& m) = 0;
  virtual void Handle(const CtlRelease& m) = 0;
  virtual void Handle(const CtlBlockLocal& m) = 0;
};

// --- Messages to the viewer.

// One screen as the viewer sees it: id, name, width, height, primary.
json ScreenEntry(const Screen& s);
// The screens as a JSON array ([] when there are none).
json ScreenList(const std::vector<Screen>& screens);
// The first message on a new channel. screenOk false: the session shows no
// picture (the desktop could not be opened, no screen). locked and
// lockError: the outcome of the attempt to lock local input at the opening,
// or why this desktop never can (lockError null when there was no error or
// no attempt).
json HelloMessage(const std::vector<Screen>& screens, const std::string& current, bool inputOk,
                  bool screenOk, bool locked, const json& lockError);
json ScreensMessage(const std::vector<Screen>& screens, const std::string& current);
json ScreenChangedMessage(const std::string& current);
// error: the lock's error text, or null.
json BlockStateMessage(bool on, const json& error);
// The local user lifted the lock.
json UserUnblockedMessage();
json ByeMessage(const std::string& reason);
// "link": the rate the picture aims at now (bits per second), the pictures
// sent in the last second, and whether the picture is smaller than the
// preset's because the link is slow, with its size.
json LinkMessage(int bps, int fps, bool reduced, int width, int height);

// Incomplete reassemblies a viewer may keep open, and pieces per message.
inline constexpr size_t kMaxPartsOpen = 16;
inline constexpr int64_t kMaxPieces = 4096;

// Bytes held for split messages: of one joined message, and of all
// incomplete ones together. A piece that would pass either drops its
// message; a reassembly that has not grown for `idle` is dropped, so stale
// ones never block later split messages.
struct CtlLimits {
  size_t joinedBytes = 12u << 20;
  size_t partsBytes = 16u << 20;
  std::chrono::seconds idle{30};
};
// The largest clipboard image ("data:image/png;base64," and its Base64 in
// a "clip" message) must fit in one joined message.
static_assert(CtlLimits{}.joinedBytes > (8388608 + 2) / 3 * 4 + 64);

// Longest chat line handed to the window, in bytes; a longer one is cut.
inline constexpr size_t kMaxChatBytes = 8192;

class ControlChannel {
 public:
  // `channel` carries the messages both ways; `handler` must outlive this,
  // and so must `clock`, which times the idle reassemblies.
  ControlChannel(std::shared_ptr<DataChannel> channel, CtlHandler& handler,
                 const Clock& clock = SystemClock(), CtlLimits limits = {});

  // Sends one message, in pieces when its text is longer than
  // kCtlPieceBytes. False when the channel is not open or a send failed;
  // nothing is retried. Any thread, no lock held while sending.
  bool Send(const json& msg);

  // One text message that arrived on the channel. Anything that is not a
  // JSON object, an unknown type or an input event that does not decode is
  // dropped silently. The delivering thread, one message at a time.
  void OnText(std::string_view text);

 private:
  // One message being joined: a slot per piece, the bytes in them, and
  // when it last grew.
  struct Reassembly {
    std::vector<std::string> slots;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point grown;
  };

  void dispatch(const json& msg, bool joined);
  // The joined text once the piece completes its message.
  std::optional<std::string> addPiece(const json& piece);
  void dropLocked(std::map<int64_t, Reassembly>::iterator it);

  const std::shared_ptr<DataChannel> channel_;
  CtlHandler& handler_;
  const Clock& clock_;
  const CtlLimits limits_;
  std::mutex mu_;
  std::map<int64_t, Reassembly> parts_;  // guarded by mu_
  size_t partsBytes_ = 0;                // guarded by mu_: the bytes in parts_
};

}  // namespace qel
