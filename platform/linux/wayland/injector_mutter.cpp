#include "platform/linux/wayland/injector_mutter.h"

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"

namespace qel::wayland {
namespace {

// In KeyId order (checked below), which follows the evdev order closely.
// PrintScreen is SYSRQ, ContextMenu COMPOSE, Lang1/Lang2 HANGEUL/HANJA,
// IntlBackslash 102ND.
// clang-format off
constexpr std::pair<KeyId, uint16_t> kEvdev[] = {
    {KeyId::Escape, KEY_ESC},            {KeyId::Digit1, KEY_1},              {KeyId::Digit2, KEY_2},
    {KeyId::Digit3, KEY_3},              {KeyId::Digit4, KEY_4},              {KeyId::Digit5, KEY_5},
    {KeyId::Digit6, KEY_6},              {KeyId::Digit7, KEY_7},              {KeyId::Digit8, KEY_8},
    {KeyId::Digit9, KEY_9},              {KeyId::Digit0, KEY_0},              {KeyId::Minus, KEY_MINUS},
    {KeyId::Equal, KEY_EQUAL},           {KeyId::Backspace, KEY_BACKSPACE},   {KeyId::Tab, KEY_TAB},
    {KeyId::KeyQ, KEY_Q},                {KeyId::KeyW, KEY_W},                {KeyId::KeyE, KEY_E},
    {KeyId::KeyR, KEY_R},                {KeyId::KeyT, KEY_T},                {KeyId::KeyY, KEY_Y},
    {KeyId::KeyU, KEY_U},                {KeyId::KeyI, KEY_I},                {KeyId::KeyO, KEY_O},
    {KeyId::KeyP, KEY_P},                {KeyId::BracketLeft, KEY_LEFTBRACE}, {KeyId::BracketRight, KEY_RIGHTBRACE},
    {KeyId::Enter, KEY_ENTER},           {KeyId::ControlLeft, KEY_LEFTCTRL},  {KeyId::KeyA, KEY_A},
    {KeyId::KeyS, KEY_S},                {KeyId::KeyD, KEY_D},                {KeyId::KeyF, KEY_F},
    {KeyId::KeyG, KEY_G},                {KeyId::KeyH, KEY_H},                {KeyId::KeyJ, KEY_J},
    {KeyId::KeyK, KEY_K},                {KeyId::KeyL, KEY_L},                {KeyId::Semicolon, KEY_SEMICOLON},
    {KeyId::Quote, KEY_APOSTROPHE},      {KeyId::Backquote, KEY_GRAVE},       {KeyId::ShiftLeft, KEY_LEFTSHIFT},
    {KeyId::Backslash, KEY_BACKSLASH},   {KeyId::KeyZ, KEY_Z},                {KeyId::KeyX, KEY_X},
    {KeyId::KeyC, KEY_C},                {KeyId::KeyV, KEY_V},                {KeyId::KeyB, KEY_B},
    {KeyId::KeyN, KEY_N},                {KeyId::KeyM, KEY_M},                {KeyId::Comma, KEY_COMMA},
    {KeyId::Period, KEY_DOT},            {KeyId::Slash, KEY_SLASH},           {KeyId::ShiftRight, KEY_RIGHTSHIFT},
    {KeyId::NumpadMultiply, KEY_KPASTERISK}, {KeyId::AltLeft, KEY_LEFTALT},   {KeyId::Space, KEY_SPACE},
    {KeyId::CapsLock, KEY_CAPSLOCK},     {KeyId::F1, KEY_F1},                 {KeyId::F2, KEY_F2},
    {KeyId::F3, KEY_F3},                 {KeyId::F4, KEY_F4},                 {KeyId::F5, KEY_F5},
    {KeyId::F6, KEY_F6},                 {KeyId::F7, KEY_F7},                 {KeyId::F8, KEY_F8},
    {KeyId::F9, KEY_F9},                 {KeyId::F10, KEY_F10},               {KeyId::F11, KEY_F11},
    {KeyId::F12, KEY_F12},               {KeyId::F13, KEY_F13},               {KeyId::F14, KEY_F14},
    {KeyId::F15, KEY_F15},               {KeyId::F16, KEY_F16},               {KeyId::F17, KEY_F17},
    {KeyId::F18, KEY_F18},               {KeyId::F19, KEY_F19},               {KeyId::F20, KEY_F20},
    {KeyId::NumLock, KEY_NUMLOCK},       {KeyId::Numpad7, KEY_KP7},           {KeyId::Numpad8, KEY_KP8},
    {KeyId::Numpad9, KEY_KP9},           {KeyId::NumpadSubtract, KEY_KPMINUS}, {KeyId::Numpad4, KEY_KP4},
    {KeyId::Numpad5, KEY_KP5},           {KeyId::Numpad6, KEY_KP6},           {KeyId::NumpadAdd, KEY_KPPLUS},
    {KeyId::Numpad1, KEY_KP1},           {KeyId::Numpad2, KEY_KP2},           {KeyId::Numpad3, KEY_KP3},
    {KeyId::Numpad0, KEY_KP0},           {KeyId::NumpadDecimal, KEY_KPDOT},   {KeyId::NumpadEqual, KEY_KPEQUAL},
    {KeyId::NumpadComma, KEY_KPCOMMA},   {KeyId::IntlBackslash, KEY_102ND},   {KeyId::IntlRo, KEY_RO},
    {KeyId::IntlYen, KEY_YEN},           {KeyId::NumpadEnter, KEY_KPENTER},   {KeyId::ControlRight, KEY_RIGHTCTRL},
    {KeyId::NumpadDivide, KEY_KPSLASH},  {KeyId::PrintScreen, KEY_SYSRQ},     {KeyId::AltRight, KEY_RIGHTALT},
    {KeyId::Home, KEY_HOME},             {KeyId::ArrowUp, KEY_UP},            {KeyId::PageUp, KEY_PAGEUP},
    {KeyId::ArrowLeft, KEY_LEFT},        {KeyId::ArrowRight, KEY_RIGHT},      {KeyId::End, KEY_END},
    {KeyId::ArrowDown, KEY_DOWN},        {KeyId::PageDown, KEY_PAGEDOWN},     {KeyId::Insert, KEY_INSERT},
    {KeyId::Delete, KEY_DELETE},         {KeyId::MetaLeft, KEY_LEFTMETA},     {KeyId::MetaRight, KEY_RIGHTMETA},
    {KeyId::ContextMenu, KEY_COMPOSE},   {KeyId::AudioVolumeMute, KEY_MUTE},  {KeyId::AudioVolumeDown, KEY_VOLUMEDOWN},
    {KeyId::AudioVolumeUp, KEY_VOLUMEUP}, {KeyId::Lang1, KEY_HANGEUL},        {KeyId::Lang2, KEY_HANJA},
};
// clang-format on

constexpr bool rowsInKeyOrder() {
  if (std::size(kEvdev) != kKeyCount) return false;
  for (size_t i = 0; i < kKeyCount; ++i)
    if (static_cast<size_t>(kEvdev[i].first) != i) return false;
  return true;
}
static_assert(rowsInKeyOrder(), "kEvdev must list every KeyId once, in KeyId order");

// Whole steps in acc (the viewer's pixels), leaving the remainder in it; a
// change of direction starts afresh, as on X11.
int takeSteps(double& acc, double delta) {
  if (!std::isfinite(delta) || delta == 0) return 0;
  if ((acc < 0) != (delta < 0)) acc = 0;
  acc += delta;
  double whole = std::trunc(acc / kWheelPixelsPerStep);
  acc -= whole * kWheelPixelsPerStep;
  if (whole > kMaxWheelSteps) return kMaxWheelSteps;
  if (whole < -kMaxWheelSteps) return -kMaxWheelSteps;
  return static_cast<int>(whole);
}

// Sends one method call to the session and does not wait: with no reply
// asked for, the compositor answers nothing, and calls on one connection
// arrive in the order they were sent.
void notify(MutterSession& s, const char* method, GVariant* args) {
  g_dbus_connection_call(s.bus(), kRemoteDesktopName, s.sessionPath().c_str(), kRemoteSessionIface,
                         method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         nullptr, nullptr);
}

// The compositor's own remote-desktop session as input calls.
class MutterInput final : public RemoteInput {
 public:
  explicit MutterInput(std::shared_ptr<MutterSession> s) : s_(std::move(s)) {}
  const std::shared_ptr<MutterSession>& session() const { return s_; }

  std::optional<Rect> StreamBounds() override {
    if (s_->streamPath().empty()) return std::nullopt;
    return s_->streamBounds();
  }
  std::optional<Rect> ShownBounds() override { return s_->shownBounds(); }
  void MotionInStream(double x, double y) override {
    const std::string stream = s_->streamPath();
    if (stream.empty()) return;
    notify(*s_, "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.c_str(), x, y));
  }
  void RelativeMotion(double dx, double dy) override {
    notify(*s_, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  }
  void Button(int button, bool down) override {
    notify(*s_, "NotifyPointerButton", g_variant_new("(ib)", button, down ? TRUE : FALSE));
  }
  void AxisSteps(uint32_t axis, int steps) override {
    notify(*s_, "NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
  }
  void Key(uint32_t code, bool down) override {
    notify(*s_, "NotifyKeyboardKeycode", g_variant_new("(ub)", code, down ? TRUE : FALSE));
  }
  void Sync() override {
    (void)getProperty(s_->bus(), kRemoteDesktopName, s_->sessionPath(), kRemoteSessionIface,
                      "SessionId", 2000);
  }

 private:
  const std::shared_ptr<MutterSession> s_;
};

class RemoteInjector : public Injector {
 public:
  explicit RemoteInjector(std::function<std::shared_ptr<RemoteInput>()> current)
      : current_(std::move(current)) {}

  bool Available() override { return session() != nullptr; }

  bool Key(KeyId k, bool down) override {
    if (auto s = session()) s->Key(evdevCode(k), down);
    return true;  // every key position has an evdev code
  }

  void MouseButton(int button, bool down) override {
    // The viewer's 0, 1, 2 are left, middle and right; the others (back,
    // forward) are ignored as on X11.
    static constexpr int kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
    if (button < 0 || button > 2) return;
    auto s = session();
    if (!s) return;
    if (down) settle(*s);
    s->Button(kButtons[button], down);
  }

  void MouseMove(int x, int y) override {
    auto s = session();
    if (!s) return;
    // Absolute motion is given within a stream's monitor; before the first
    // stream there is nothing to be relative to.
    const std::optional<Rect> b = s->StreamBounds();
    if (!b) return;
    // The pixel's centre, so that a pixel on a monitor's left or top edge is
    // not given as a point on the border with the neighbouring monitor.
    double sx = x - b->min.x + 0.5, sy = y - b->min.y + 0.5;
    // The viewer still knows the monitor at its listed size after it
    // changed size: its positions are scaled onto the stream.
    if (const std::optional<Rect> shown = s->ShownBounds(); shown && shown->width() > 0 &&
                                                            shown->height() > 0 && b->width() > 0 &&
                                                            b->height() > 0 && *shown != *b) {
      sx = (x - shown->min.x + 0.5) * b->width() / shown->width();
      sy = (y - shown->min.y + 0.5) * b->height() / shown->height();
    }
    if (!lastMove_ || *lastMove_ != Point{x, y}) movedAt_ = std::chrono::steady_clock::now();
    lastMove_ = Point{x, y};
    s->MotionInStream(sx, sy);
  }

  void Wheel(double dx, double dy) override {
    auto s = session();
    if (!s) return;
    // Axis 0 is vertical, where positive steps scroll down as the viewer's
    // positive deltas do; on axis 1 (horizontal) the compositor takes
    // positive steps as left (seen by applications), so the sign flips.
    const int v = takeSteps(accY_, dy), h = takeSteps(accX_, dx);
    if (v || h) settle(*s);
    if (v) s->AxisSteps(0, v);
    if (h) s->AxisSteps(1, -h);
  }

 private:
  std::shared_ptr<RemoteInput> session() {
    auto s = current_();
    if (s && last_.lock() != s) {
      // A new session: an old remainder does not scroll it, and its pointer
      // is wherever the compositor put it.
      last_ = s;
      accX_ = accY_ = 0;
      lastMove_.reset();
      movedAt_.reset();
    }
    return s;
  }

  // The compositor finds the surface under a moved pointer only when it
  // next updates its stage, once a frame: a press or a wheel step sent right
  // after a jump went to the surface the pointer had been over, or to none
  // (seen every time on the rig for a click that jumped to a monitor's
  // corner; 20 ms between the motion and the press was enough there). A press
  // after a move waits until the compositor has read the move, then until
  // two frames at 60 Hz have passed since the move and one since that read;
  // a press where the pointer already is costs nothing.
  void settle(RemoteInput& s) {
    if (!movedAt_) return;
    const auto due = *movedAt_ + kSettle;
    movedAt_.reset();
    if (std::chrono::steady_clock::now() >= due) return;
    s.Sync();
    std::this_thread::sleep_until(std::max(due, std::chrono::steady_clock::now() + kSettle / 2));
  }

  static constexpr std::chrono::milliseconds kSettle{34};

  const std::function<std::shared_ptr<RemoteInput>()> current_;
  std::weak_ptr<RemoteInput> last_;  // the session of the last call
  double accX_ = 0, accY_ = 0;       // wheel remainders, in the viewer's pixels
  std::optional<Point> lastMove_;    // where the last motion put the pointer
  // When the pointer last moved, until a press or wheel step has waited for it.
  std::optional<std::chrono::steady_clock::time_point> movedAt_;
};

}  // namespace

uint32_t evdevCode(KeyId k) {
  return kEvdev[static_cast<size_t>(k)].second;
}

std::unique_ptr<Injector> createInjector(std::function<std::shared_ptr<RemoteInput>()> current) {
  return std::make_unique<RemoteInjector>(std::move(current));
}

std::unique_ptr<Injector> createInjector(const std::shared_ptr<MutterDesktop>& desktop) {
  // One input object per compositor session, kept while it is current.
  auto last = std::make_shared<std::shared_ptr<MutterInput>>();
  return createInjector([desktop, last]() -> std::shared_ptr<RemoteInput> {
    auto s = desktop->Current();
    if (!s) {
      last->reset();  // an ended session is not kept alive here
      return nullptr;
    }
    if (!*last || (*last)->session() != s) *last = std::make_shared<MutterInput>(s);
    return *last;
  });
}

void warmUpInput(RemoteInput& in) {
  in.RelativeMotion(0, 0);
  in.Key(KEY_LEFTSHIFT, true);
  in.Key(KEY_LEFTSHIFT, false);
  // A call with a reply returns once the service has read the events
  // before it; what it does not tell is when applications have bound the
  // seat's new devices, which took under 20 ms on the test rig.
  in.Sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void warmUpInput(MutterSession& s) {
  MutterInput in(std::shared_ptr<MutterSession>(std::shared_ptr<MutterSession>{}, &s));
  warmUpInput(in);
}

}  // namespace qel::wayland
