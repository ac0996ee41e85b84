// The clipboard seam on a real headless GNOME compositor, driven through the
// synchroniser (clipboard/clip.h) as a session drives it, against a native
// Wayland application that copies and pastes through GTK.
#include "platform/linux/wayland/clipboard_mutter.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clip.h"
#include "input/input.h"
#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "tests/support/clip_outbox.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/wayland_rig.h"

namespace qel::wayland {
namespace {

using namespace std::chrono_literals;
using testing::GtkClient;

// A 1x1 PNG, and a larger one: more than a pipe holds at once, so both
// sides' pipes fill and drain several times.
std::string smallPng() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

std::string largePng() {
  std::string png = smallPng().substr(0, 8);
  std::mt19937 rng(7);
  while (png.size() < 300000) png += static_cast<char>(rng());
  return png;
}

using Outbox = test::ClipOutbox;

// The compositor with a session, the application (started first, so that
// the session's warm-up gives it the keyboard) and a synchroniser over the
// compositor's clipboard whose rounds run when the test ticks.
struct ClipDesk {
  std::string Open() {
    app.emplace(0);
    if (!app->ok()) return app->error();
    auto d = MutterDesktop::Connect();
    if (!d) return d.error().message();
    desktop = *d;
    auto s = desktop->OpenSession();
    if (!s) return s.error().message();
    session = *s;
    warmUpInput(*session);
    if (!app->WaitForKeyboard()) return "the application got no keyboard";
    input = std::make_unique<Input>(createInjector(desktop));
    auto cb = newClipboard(desktop);
    if (!cb) return cb.error().message();
    clipboard = *cb;
    sync = ClipSync::Start(clipboard, out.fn(), seq, pool);
    settle();
    return "";
  }

  // The application copies as a person does, right after a key (Ctrl+C):
  // the compositor takes a new selection only from a client with a recent
  // input event, newer than the current selection's.
  bool Copy(const std::string& bytes, bool png, bool stall = false) {
    Screen screen;
    for (const char* t : {"kd", "ku"}) {
      InputEvent ev;
      ev.t = t;
      ev.c = "ShiftLeft";
      input->Handle(ev, screen);
    }
    auto released = app->NextOf({"key"});
    while (released && (*released)["press"] == true) released = app->NextOf({"key"});
    if (!released) return false;
    if (stall) return app->CopyStalled();
    return png ? app->CopyPNG(bytes) : app->CopyText(bytes);
  }

  // Waits until the pool has run what was posted before.
  void settle() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    ASSERT_TRUE(pool.TryPost([done] { done->set_value(); }));
    ASSERT_EQ(std::future_status::ready, f.wait_for(30s)) << "the pool is stuck";
  }
  void tick() {
    seq.AdvanceBy(ClipSync::kInterval);
    settle();
  }
  // Rounds until the synchroniser has sent n messages; the last one.
  std::optional<json> sentAfterRounds(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      tick();
      auto sent = out.sent();
      if (sent.size() >= n) return sent[n - 1];
      std::this_thread::sleep_for(20ms);  // the application's copy is on its way
    }
    return std::nullopt;
  }

  test::WaylandRig rig;
  // Destroyed in reverse: the synchroniser stops, then the pool joins,
  // before the clipboard, the session and the rig go.
  std::optional<GtkClient> app;
  std::shared_ptr<MutterDesktop> desktop;
  std::shared_ptr<MutterSession> session;
  std::unique_ptr<Input> input;
  std::shared_ptr<Clipboard> clipboard;
  Outbox out;
  ManualClock clock;
  ManualSequence seq{clock, "clip"};
  BlockingPool pool{"clip-test", 1, 8};
  std::shared_ptr<ClipSync> sync;
};

std::string imageOf(const json& msg) {
  const std::string url = str(msg, "image");
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return "";
  auto bytes = base64Decode(std::string_view(url).substr(prefix.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(MutterClipboard, WhatAnApplicationCopiesReachesTheViewerByteForByte) {
  ClipDesk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  ASSERT_EQ("", desk.Open());

  const std::string text = "Merhaba, dünya! ğüşiöç € \t\n satır";
  ASSERT_TRUE(desk.Copy(text, false));
  auto m = desk.sentAfterRounds(1);
  ASSERT_TRUE(m) << "the copied text was not sent";
  EXPECT_EQ(text, str(*m, "text"));

  for (const std::string& png : {smallPng(), largePng()}) {
    SCOPED_TRACE(png.size());
    const size_t before = desk.out.sent().size();
    ASSERT_TRUE(desk.Copy(png, true));
    auto img = desk.sentAfterRounds(before + 1);
    ASSERT_TRUE(img) << "the copied image was not sent";
    EXPECT_TRUE(imageOf(*img) == png) << "the image changed on the way";
  }
}

TEST(MutterClipboard, WhatTheViewerSendsIsPastedAndNotEchoed) {
  ClipDesk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  ASSERT_EQ("", desk.Open());

  const std::string text = "uzaktan gelen metin ğ €";
  desk.sync->Apply(json{{"t", "clip"}, {"text", text}});
  EXPECT_EQ(text, desk.app->PasteText().value_or("<nothing>"));

  for (const std::string& png : {smallPng(), largePng()}) {
    SCOPED_TRACE(png.size());
    desk.sync->Apply(json{{"t", "clip"}, {"image", "data:image/png;base64," + base64Encode(png)}});
    auto pasted = desk.app->PastePNG();
    ASSERT_TRUE(pasted) << "nothing pasted";
    EXPECT_TRUE(*pasted == png) << "pasted " << pasted->size() << " bytes, not the image";
  }
  for (int i = 0; i < 3; ++i) desk.tick();
  EXPECT_TRUE(desk.out.sent().empty()) << desk.out.sent().front().dump().substr(0, 200);

  // The application copies again: the clipboard is its own once more.
  ASSERT_TRUE(desk.Copy("yerel", false));
  auto m = desk.sentAfterRounds(1);
  ASSERT_TRUE(m);
  EXPECT_EQ("yerel", str(*m, "text"));

  // Without a session the clipboard is unusable, and says so.
  desk.session->Stop();
  EXPECT_FALSE(desk.clipboard->ReadText(std::chrono::steady_clock::now() + 2s));
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// An application that offers a text and then hangs costs each read its
// deadline, no more (a read that waited for the owner would hang the test),
// and leaves no descriptor behind.
TEST(MutterClipboard, AFrozenOwnerCostsTheDeadlineAndNoDescriptor) {
  ClipDesk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  ASSERT_EQ("", desk.Open());
  ASSERT_TRUE(desk.Copy("", false, /*stall=*/true));

  // The owner change reaches the clipboard on its own thread: read until the
  // read goes to the frozen owner (an error at the deadline).
  const size_t before = openDescriptors();
  Result<std::string> r = std::string();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (r && std::chrono::steady_clock::now() < until)
    r = desk.clipboard->ReadText(std::chrono::steady_clock::now() + 500ms);
  ASSERT_FALSE(r) << "the frozen owner's text was read";
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(desk.clipboard->ReadText(std::chrono::steady_clock::now() + 300ms));
  EXPECT_EQ(before, openDescriptors());
}

// A request for our content that is still being written when the desktop
// goes away ends with it: its pipe is closed and its record freed (the
// sanitizer's leak check sees the record).
TEST(MutterClipboard, ARequestStillBeingWrittenEndsWithTheDesktop) {
  test::WaylandRig rig;
  QEL_REQUIRE_WAYLAND(rig);
  // Another remote session of the compositor asks for our image and never
  // takes the bytes: the pipes between hold less than the image.
  auto reader = MutterDesktop::Connect();
  ASSERT_TRUE(reader) << reader.error().message();
  auto readerSession = (*reader)->OpenSession();
  ASSERT_TRUE(readerSession) << readerSession.error().message();
  MutterSession& rs = **readerSession;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  ASSERT_TRUE(callSync(rs.bus(), kRemoteDesktopName, rs.sessionPath(), kRemoteSessionIface,
                       "EnableClipboard", g_variant_new("(a{sv})", &none), nullptr, 5000));
  const size_t before = openDescriptors();

  {
    auto desktop = MutterDesktop::Connect();
    ASSERT_TRUE(desktop) << desktop.error().message();
    auto session = (*desktop)->OpenSession();
    ASSERT_TRUE(session) << session.error().message();
    auto clipboard = newClipboard(*desktop);
    ASSERT_TRUE(clipboard);
    Result<void> wrote = (*clipboard)->WritePNG(largePng(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(wrote) << wrote.error().message();

    // The owner change reaches the reader's session on its way: ask until
    // the compositor lets it read.
    int fd = -1;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (fd < 0 && std::chrono::steady_clock::now() < until) {
      GUnixFDList* fds = nullptr;
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
          rs.bus(), kRemoteDesktopName, rs.sessionPath().c_str(), kRemoteSessionIface,
          "SelectionRead", g_variant_new("(s)", "image/png"), G_VARIANT_TYPE("(h)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &fds, nullptr, nullptr);
      if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        fd = g_unix_fd_list_get(fds, index, nullptr);
      }
      if (fds) g_object_unref(fds);
      if (fd < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(fd, 0) << "the other session could not read the clipboard";
    // Bytes arrive: our side is writing, and stalls on the full pipes.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 15000)) << "nothing of the image came";
    clipboard->reset();
    session->reset();
    desktop->reset();  // the transfer still waits on the desktop's loop
    ::close(fd);
  }
  // The desktop's bus connection closes on GLib's own worker thread a moment
  // after the last reference goes; the transfer's pipe never would.
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= before; }, 5s))
      << openDescriptors() << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace qel::wayland
