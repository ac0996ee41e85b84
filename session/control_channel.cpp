#include "session/control_channel.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "shell/utf8.h"
#include "shell/version.h"

namespace qel {
namespace {

bool isTrue(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

// One decoder per message type; a nullopt drops the message.
template <class Msg>
std::optional<Msg> decode(const json& msg);

template <>
std::optional<CtlInput> decode(const json& msg) {
  auto ev = decodeInputEvent(msg);
  if (!ev) return std::nullopt;
  return CtlInput{std::move(*ev)};
}
template <>
std::optional<CtlBye> decode(const json&) {
  return CtlBye{};
}
template <>
std::optional<CtlChat> decode(const json& msg) {
  std::string text = str(msg, "text");
  if (text.size() > kMaxChatBytes) text.resize(utf8::Cut(text, kMaxChatBytes).size());
  return CtlChat{std::move(text)};
}
template <>
std::optional<CtlClip> decode(const json& msg) {
  // Only the flat members the synchroniser reads: whatever else the viewer
  // put in the message is neither copied nor kept.
  auto flat = std::make_shared<json>(json{{"t", "clip"}});
  for (const char* key : {"text", "image"})
    if (auto it = msg.find(key); it != msg.end() && it->is_string()) (*flat)[key] = *it;
  return CtlClip{std::move(flat)};
}
template <>
std::optional<CtlClipMode> decode(const json& msg) {
  return CtlClipMode{isTrue(msg, "on")};
}
template <>
std::optional<CtlSelectScreen> decode(const json& msg) {
  return CtlSelectScreen{str(msg, "id")};
}
template <>
std::optional<CtlRefreshScreens> decode(const json&) {
  return CtlRefreshScreens{};
}
template <>
std::optional<CtlQuality> decode(const json& msg) {
  return CtlQuality{str(msg, "q")};
}
template <>
std::optional<CtlRelease> decode(const json&) {
  return CtlRelease{};
}
template <>
std::optional<CtlBlockLocal> decode(const json& msg) {
  return CtlBlockLocal{isTrue(msg, "on")};
}

using Route = void (*)(const json& msg, CtlHandler& h);

template <class Msg>
void route(const json& msg, CtlHandler& h) {
  if (auto m = decode<Msg>(msg)) h.Handle(*m);
}

// Every message type the viewer may send, and where it goes. Types are
// exact ("MM" is not "mm"); "elevate" is known and does nothing, as this
// host cannot raise its privileges and says so in "hello".
struct RouteEntry {
  std::string_view type;
  Route route;
};
constexpr RouteEntry kRoutes[] = {
    {"mm", &route<CtlInput>},
    {"md", &route<CtlInput>},
    {"mu", &route<CtlInput>},
    {"wh", &route<CtlInput>},
    {"kd", &route<CtlInput>},
    {"ku", &route<CtlInput>},
    {"combo", &route<CtlInput>},
    {"bye", &route<CtlBye>},
    {"chat", &route<CtlChat>},
    {"clip", &route<CtlClip>},
    {"clip-mode", &route<CtlClipMode>},
    {"screen", &route<CtlSelectScreen>},
    {"screens-refresh", &route<CtlRefreshScreens>},
    {"quality", &route<CtlQuality>},
    {"release", &route<CtlRelease>},
    {"block-local", &route<CtlBlockLocal>},
    {"elevate", nullptr},
};

Route findRoute(std::string_view type) {
  for (const auto& e : kRoutes)
    if (e.type == type) return e.route;
  return nullptr;
}

}  // namespace

std::vector<std::string> splitUTF8(const std::string& text, size_t max) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.size(), pos + max);
    if (end < text.size()) {
      // Step back over continuation bytes so the cut lands before a
      // character's first byte.
      size_t cut = end;
      while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > pos) end = cut;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

json ScreenEntry(const Screen& s) {
  return json{{"id", s.id},
              {"name", s.name},
              {"w", s.bounds.width()},
              {"h", s.bounds.height()},
              {"primary", s.primary}};
}

json ScreenList(const std::vector<Screen>& screens) {
  json list = json::array();
  for (const auto& s : screens) list.push_back(ScreenEntry(s));
  return list;
}

json HelloMessage(const std::vector<Screen>& screens, const std::string& current, bool inputOk,
                  bool screenOk, bool locked, const json& lockError) {
  return json{{"t", "hello"},
              {"host", {{"name", hostName()}, {"os", kOSDisplayName}, {"platform", kOSName}}},
              {"screens", ScreenList(screens)},
              {"current", current},
              {"inputOk", inputOk},
              {"screenOk", screenOk},
              {"block", {{"on", locked}, {"error", lockError}}},
              {"canElevate", false},
              {"elevated", false}};
}

json ScreensMessage(const std::vector<Screen>& screens, const std::string& current) {
  return json{{"t", "screens"}, {"screens", ScreenList(screens)}, {"current", current}};
}

json ScreenChangedMessage(const std::string& current) {
  return json{{"t", "screen-changed"}, {"current", current}};
}

json BlockStateMessage(bool on, const json& error) {
  return json{{"t", "block-state"}, {"on", on}, {"error", error}};
}

json UserUnblockedMessage() {
  return json{{"t", "block-state"}, {"on", false}, {"by", "user"}};
}

json LinkMessage(int bps, int fps, bool reduced, int width, int height) {
  return json{{"t", "link"},        {"bps", bps}, {"fps", fps},
              {"reduced", reduced}, {"w", width}, {"h", height}};
}

json ByeMessage(const std::string& reason) {
  return json{{"t", "bye"}, {"reason", reason}};
}

ControlChannel::ControlChannel(std::shared_ptr<DataChannel> channel, CtlHandler& handler,
                               const Clock& clock, CtlLimits limits)
    : channel_(std::move(channel)), handler_(handler), clock_(clock), limits_(limits) {}

bool ControlChannel::Send(const json& msg) {
  if (!channel_ || channel_->ReadyState() != ChannelState::Open) return false;
  std::string text = dumpJSON(msg);
  if (text.size() <= kCtlPieceBytes) return channel_->SendText(text).has_value();
  // The id only has to tell apart messages split at the same time; the
  // clock in nanoseconds is what viewers already expect there.
  int64_t id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto pieces = splitUTF8(text, kCtlPieceBytes);
  bool ok = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    json part{{"t", "~part"}, {"id", id}, {"i", i}, {"n", pieces.size()}, {"d", pieces[i]}};
    ok = channel_->SendText(dumpJSON(part)).has_value() && ok;
  }
  return ok;
}

void ControlChannel::OnText(std::string_view text) {
  auto msg = parseJSON(std::string(text));
  if (!msg || !msg->is_object()) return;
  dispatch(*msg, false);
}

void ControlChannel::dispatch(const json& msg, bool joined) {
  std::string t = str(msg, "t");
  if (t == "~part") {
    if (joined) return;  // a joined message that is a piece again means nothing
    auto whole = addPiece(msg);
    if (!whole) return;
    auto joinedMsg = parseJSON(*whole);
    if (!joinedMsg || !joinedMsg->is_object()) return;
    dispatch(*joinedMsg, true);
    return;
  }
  if (Route r = findRoute(t)) r(msg, handler_);
}

// The entry's length is set by the first piece of its id; completion is
// decided by the arriving piece's own "i" and "n", so on the ordered channel
// the last piece completes a full entry. Numbers that are not whole or out
// of range drop the piece; a piece that would pass a byte bound drops its
// whole entry, which could never join into a message anyway.
std::optional<std::string> ControlChannel::addPiece(const json& piece) {
  const auto id = wholeNumber(num(piece, "id"));
  const auto i = wholeNumber(num(piece, "i"));
  const auto n = wholeNumber(num(piece, "n"), 1, kMaxPieces);
  if (!id || !i || !n) return std::nullopt;
  std::string d = str(piece, "d");
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  for (auto it = parts_.begin(); it != parts_.end();) {
    auto next = std::next(it);
    if (now - it->second.grown >= limits_.idle) dropLocked(it);
    it = next;
  }
  auto it = parts_.find(*id);
  if (it == parts_.end()) {
    if (parts_.size() >= kMaxPartsOpen) return std::nullopt;
    it = parts_.emplace(*id, Reassembly{std::vector<std::string>(static_cast<size_t>(*n)), 0, now})
             .first;
  }
  Reassembly& r = it->second;
  if (*i >= 0 && *i < static_cast<int64_t>(r.slots.size())) {
    std::string& slot = r.slots[static_cast<size_t>(*i)];
    const size_t bytes = r.bytes - slot.size() + d.size();
    const size_t total = partsBytes_ - slot.size() + d.size();
    if (bytes > limits_.joinedBytes || total > limits_.partsBytes) {
      dropLocked(it);
      return std::nullopt;
    }
    partsBytes_ = total;
    r.bytes = bytes;
    r.grown = now;
    slot = std::move(d);
  }
  if (*i != *n - 1) return std::nullopt;
  std::string whole;
  whole.reserve(r.bytes);
  for (auto& s : r.slots) whole += s;
  dropLocked(it);
  return whole;
}

void ControlChannel::dropLocked(std::map<int64_t, Reassembly>::iterator it) {
  partsBytes_ -= it->second.bytes;
  parts_.erase(it);
}

}  // namespace qel
