/*
 * Drives WebUI against a fake window and desktop that record what they are asked to do as short
 * strings, such as "eval ..." or "mode panel". UI operations only queue work, so most tests call
 * them, run the queue with Drain() on their own thread, and then compare the recorded events. Page
 * functions go the other way: Call() plays the page, and a fake host records the resulting call
 * with its thread. Only the run-loop tests go through Run(), and the last two cover window
 * placement and the embedded page without a window.
 */
#include "ui/webui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/fake_host_actions.h"
#include "tests/support/fake_window.h"
#include "tests/support/temp_dir.h"
#include "ui/placement.h"
#include "ui/resources.h"

namespace qel {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

// The object inside "window.qelUpdate(...)" of an evaluated script.
json scriptArg(const std::string& event) {
  // The first '(' belongs to the call even in the guarded form, whose prefix has none, and the
  // last ')' closes it, so parentheses inside the JSON text do no harm. A script without them
  // yields JSON null, which equals no expected object.
  const auto open = event.find('(');
  const auto close = event.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return nullptr;
  return json::parse(event.substr(open + 1, close - open - 1));
}

// Member order matters: destruction runs in reverse, so ui goes before the pool it refers to and
// before the temporary folder. window and desktop are borrowed pointers into objects that ui owns,
// valid only while ui lives.
struct Fixture {
  test::TempDir dir;
  BlockingPool tasks{"qel-ui-task", 1, 8};
  test::FakeWindow* window;
  test::FakeDesktop* desktop;
  std::unique_ptr<WebUI> ui;

  Fixture() {
    auto w = std::make_unique<test::FakeWindow>();
    auto d = std::make_unique<test::FakeDesktop>(dir.path() + "/Temrik");
    std::filesystem::create_directories(dir.path() + "/Temrik");
    // The raw pointers must be taken before the moves below, which leave w and d null.
    window = w.get();
    desktop = d.get();
    ui = std::make_unique<WebUI>(std::move(w), std::move(d), tasks);
  }
  std::vector<std::string> evals() const {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test; the five characters of "eval " are then cut off,
    // leaving the bare script. Mode and other events are skipped.
    for (const auto& e : window->events())
      if (e.rfind("eval ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }
};

TEST(ScriptJSON, EscapesEverythingThatCouldEndTheScript) {
  const std::string nasty =
      "</script><img src=x onerror=alert(1)> & \"q\" 'a' \u2028line\u2029para \\";
  const json obj = {{"chat", {{"from", "V"}, {"text", nasty}, {"me", false}}}};
  const std::string s = scriptJSON(obj);
  // U+2028 and U+2029 are legal inside JSON strings but ended a line in older JavaScript, so they
  // must be escaped just like the markup characters.
  for (const char* raw : {"<", ">", "&", "\u2028", "\u2029"}) {
    EXPECT_EQ(s.find(raw), std::string::npos) << "raw " << raw << " in " << s;
  }
  EXPECT_NE(s.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(s.find("\\u0026"), std::string::npos);
  EXPECT_NE(s.find("\\u2028line\\u2029"), std::string::npos);
  // What the page's script receives is the original text.
  EXPECT_EQ(json::parse(s), obj);

  EXPECT_EQ(updateScript({{"id", "1"}}, true),
            R"(window.qelUpdate && window.qelUpdate({"id":"1"}))");
  EXPECT_EQ(updateScript({{"id", "1"}}, false), R"(window.qelUpdate({"id":"1"}))");
}

TEST(WebUIPush, KeepsOnlyPersistentKeysAndPushesEveryCall) {
  Fixture f;
  EXPECT_EQ(f.ui->state(), json({{"version", "1.5.9-lite"}}));

  f.ui->SetID("123456789");
  f.ui->SetPassword("elma42");
  f.ui->SetStatus("warn", "first");
  // Replaces the first status in the kept state, yet both calls are pushed, so both count among
  // the eleven scripts below.
  f.ui->SetStatus("ok", "second");
  f.ui->Block(true, "");
  f.ui->UpdateAvailable({"1.6.0", "https://x/y", "abc", 1234});
  f.ui->SessionStarted("Ayşe");
  f.ui->Chat("Ayşe", "merhaba", false);
  f.ui->Transfer({7, "in", "a.txt", 10, 5, "active", "", ""});
  f.ui->UpdateProgress(50, "");
  f.ui->SessionEnded("viewer-left");

  // Chat, transfer and progress leave no trace here, since replaying them would show stale events.
  // The peer's name stays even after SessionEnded, while the "session" key itself is not kept.
  const json want = {{"version", "1.5.9-lite"},
                     {"id", "123456789"},
                     {"pass", "elma42"},
                     {"status", {{"kind", "ok"}, {"text", "second"}}},
                     {"block", {{"on", true}, {"by", ""}}},
                     {"update", {{"version", "1.6.0"}, {"size", 1234}}},
                     {"peer", "Ayşe"}};
  EXPECT_EQ(f.ui->state(), want);

  // Nothing reaches the window until the UI thread runs the queue.
  EXPECT_TRUE(f.window->events().empty());
  f.window->Drain();
  const auto evals = f.evals();
  // One script per call above, in call order: index 5 is UpdateAvailable, 6 SessionStarted, 8
  // Transfer and 9 UpdateProgress. The assertion stops the test before those indexes could run
  // past the end.
  ASSERT_EQ(evals.size(), 11u);
  for (const auto& e : evals)
    EXPECT_EQ(e.rfind("window.qelUpdate && window.qelUpdate(", 0), 0u) << e;
  EXPECT_EQ(scriptArg(evals[6]), json({{"session", "start"}, {"peer", "Ayşe"}}));
  // The two empty trailing strings of the transfer are left out of the object, whereas an empty
  // progress error is still sent as "".
  EXPECT_EQ(scriptArg(evals[8]), json({{"xfer",
                                        {{"id", 7},
                                         {"dir", "in"},
                                         {"name", "a.txt"},
                                         {"size", 10},
                                         {"done", 5},
                                         {"state", "active"}}}}));
  EXPECT_EQ(scriptArg(evals[9]), json({{"updating", {{"pct", 50}, {"error", ""}}}}));
  // The update's address and digest never reach the page.
  EXPECT_EQ(scriptArg(evals[5]), json({{"update", {{"version", "1.6.0"}, {"size", 1234}}}}));
}

TEST(WebUIPush, SessionChangesReachTheWindowInCallOrder) {
  Fixture f;
  f.ui->SessionStarted("V");
  f.ui->SessionEnded("bye");
  f.window->Drain();
  const auto ev = f.window->events();
  // Starting gives three events (script, panel mode, attention) and ending gives two (script,
  // normal mode). Each script comes before its mode change.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].rfind("eval ", 0), 0u);
  EXPECT_EQ(ev[1], "mode panel");
  EXPECT_EQ(ev[2], "attention");
  EXPECT_EQ(ev[3].rfind("eval ", 0), 0u);
  EXPECT_EQ(ev[4], "mode normal");
  EXPECT_EQ(scriptArg(ev[3]), json({{"session", "end"}, {"reason", "bye"}}));
}

TEST(WebUIRun, ReplaysKeptStateOnReadyAndEndsOnQuit) {
  Fixture f;
  test::FakeHostActions host;
  // Pushed before the page exists: the chat must never be replayed.
  f.ui->SetID("111222333");
  f.ui->SetStatus("warn", "a");
  f.ui->SetStatus("ok", "b");
  f.ui->Chat("V", "early", false);

  // Run() blocks until the loop ends, so it gets its own thread and this one plays the page and
  // the caller of Quit().
  std::thread ui([&] { f.ui->Run(host); });
  ASSERT_TRUE(f.window->WaitRunning());
  // The replay is one unguarded call, as a page that reports ready has already defined qelUpdate.
  // Its keys come out alphabetically because nlohmann::json keeps objects sorted, which makes the
  // exact text comparable.
  f.window->Call("qelReady");
  ASSERT_TRUE(f.window->WaitFor(
      "eval window.qelUpdate({\"id\":\"111222333\",\"status\":{\"kind\":\"ok\",\"text\":\"b\"},"
      "\"version\":\"1.5.9-lite\"})"));
  f.ui->Quit();
  ui.join();

  // Every page function is bound, and the page came with its logo.
  EXPECT_THAT(f.window->boundNames(),
              ::testing::UnorderedElementsAre("qelReady", "qelNewPassword", "qelDisconnect",
                                              "qelSendChat", "qelSendFiles", "qelCancelTransfer",
                                              "qelOpenDownloads", "qelShowFile", "qelInstallUpdate",
                                              "qelStopUpdate", "qelUnblock", "qelCollapse"));
  EXPECT_EQ(f.window->html(), pageHTML());
  const auto ev = f.window->events();
  EXPECT_EQ(ev.back(), "terminate");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "load"), 1);

  // After the loop has ended, pushes are dropped rather than run.
  f.ui->SetID("999");
  // The event count must stay as it was when the loop ended, so the late SetID leaves nothing
  // behind for this to run.
  f.window->Drain();
  EXPECT_EQ(f.window->events().size(), ev.size());
}

TEST(WebUIRun, QuitBeforeRunEndsTheLoopOnceItStarts) {
  // An update staged before the window's loop started still ends it.
  Fixture f;
  test::FakeHostActions host;
  // Run() is called on this same thread, so the early request has to stay queued; were it lost,
  // the test would hang here.
  f.ui->Quit();
  f.ui->Run(host);
  EXPECT_EQ(f.window->events().back(), "terminate");
}

TEST(WebUIPageFunctions, ReachTheHostWithConvertedArgumentsOnTheRightThread) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;  // empty: no call
    bool inTask;
  };
  const Case cases[] = {
      {"qelNewPassword", "[]", "NewPassword", false},
      {"qelDisconnect", "[]", "Disconnect", false},
      {"qelSendChat", R"(["selam \u2028 <b>"])", "SendChat selam \u2028 <b>", false},
      {"qelSendChat", "[42]", "SendChat ", false},
      {"qelCancelTransfer", R"(["in", 7.9])", "CancelTransfer in 7", false},
      {"qelCancelTransfer", R"(["out", 4294967295])", "CancelTransfer out 4294967295", false},
      {"qelCancelTransfer", R"(["in", -1])", "", false},
      {"qelCancelTransfer", R"(["in", 4294967296])", "", false},
      {"qelCancelTransfer", R"(["in", "7"])", "", false},
      {"qelCancelTransfer", R"(["in"])", "", false},
      {"qelSendFiles", "[]", "SendFiles", true},
      {"qelInstallUpdate", "[]", "InstallUpdate", true},
      {"qelStopUpdate", "[]", "StopUpdate", true},
      {"qelUnblock", "[]", "Unblock", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // A fresh fixture and host for each case keep the count of exactly one call meaningful.
    Fixture f;
    test::FakeHostActions host;
    f.ui->BindPageFunctions(host);
    f.window->Call(c.name, c.args);
    f.window->Drain();
    if (!*c.want) {
      // The absence of a call cannot be waited for, so a wrongly started pool task gets a short
      // time to show up.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(host.calls().empty());
      continue;
    }
    ASSERT_TRUE(host.WaitFor(c.want));
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Inline functions run on the UI thread (here: this one); the ones that
    // may block get a task of their own.
    EXPECT_EQ(calls[0].thread != std::this_thread::get_id(), c.inTask);
  }
}

TEST(WebUIPageFunctions, CollapseActsOnlyDuringASession) {
  Fixture f;
  test::FakeHostActions host;
  f.ui->BindPageFunctions(host);
  f.window->Call("qelCollapse", "[true]");
  f.window->Drain();
  EXPECT_TRUE(f.window->events().empty());

  host.SetSession(true);
  f.window->Call("qelCollapse", "[true]");
  f.window->Call("qelCollapse", "[false]");
  f.window->Drain();
  // Expanding returns to the panel, not the normal window, because the session is still on.
  EXPECT_THAT(f.window->events(), ElementsAre("mode mini", "mode panel"));
}

TEST(WebUIPageFunctions, ShowFileOnlyInsideTheIncomingFolder) {
  Fixture f;
  test::FakeHostActions host;
  f.ui->BindPageFunctions(host);
  const std::string in = f.dir.path() + "/Temrik";
  const std::string sib = f.dir.path() + "/Temrik-evil";
  std::filesystem::create_directories(in + "/sub");
  std::filesystem::create_directories(sib);
  // The outside files really exist, so their rejection below is due to where they are and not to
  // their being missing.
  for (const auto& p : {in + "/a.txt", in + "/sub/b.txt", sib + "/x.txt", f.dir.path() + "/y.txt"})
    std::ofstream(p) << "x";
  // By its path the link lies in the folder, but it resolves to y.txt outside, so a check on the
  // text alone would accept it.
  std::filesystem::create_symlink(f.dir.path() + "/y.txt", in + "/link.txt");

  const std::pair<std::string, bool> cases[] = {
      {in + "/a.txt", true},
      {in + "/sub/b.txt", true},
      {in + "/sub/../a.txt", true},
      {in + "/../y.txt", false},  // climbs out
      {sib + "/x.txt", false},    // shares the folder's name as a prefix
      {in + "/link.txt", false},  // a link pointing outside
      {in + "/missing.txt", false},
      {in, false},  // the folder itself is no file in it
      {"a.txt", false},
      {"", false},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(path);
    const auto before = f.desktop->calls().size();
    f.window->Call("qelShowFile", json::array({path}).dump());
    f.window->Drain();
    const auto calls = f.desktop->calls();
    if (shown) {
      ASSERT_EQ(calls.size(), before + 1);
      // The path is handed over as the page gave it, so "/sub/../a.txt" arrives unresolved even
      // though the check resolved it.
      EXPECT_EQ(calls.back(), "show " + path);
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }

  f.window->Call("qelOpenDownloads");
  f.window->Drain();
  EXPECT_EQ(f.desktop->calls().back(), "open " + in);
}

TEST(WindowPlacement, FloatingBottomRightNormalCentred) {
  struct Case {
    Rect area;
    int w, h;
    WindowMode m;
    Point want;
  };
  // Floating modes keep 12 pixels from the right and bottom edges: 1920 - 360 - 12 = 1548 and 1080
  // - 520 - 12 = 548. Normal is centred from the area's own origin: 1970 + (1870 - 422) / 2 =
  // 2694. In the last case (500 - 600) / 2 would be -50, so y is held at 0.
  const Case cases[] = {
      {rectAt(0, 0, 1920, 1080), 360, 520, WindowMode::Panel, {1548, 548}},
      {rectAt(0, 0, 1920, 1080), 360, 64, WindowMode::Mini, {1548, 1004}},
      {rectAt(0, 0, 1920, 1080), 420, 600, WindowMode::Normal, {750, 240}},
      // A work area that excludes a top bar and a left dock on a second monitor.
      {rectAt(1970, 30, 1870, 1050), 362, 548, WindowMode::Panel, {3466, 520}},
      {rectAt(1970, 30, 1870, 1050), 422, 628, WindowMode::Normal, {2694, 241}},
      // Larger than the area: the title bar stays on screen.
      {rectAt(0, 0, 800, 500), 420, 600, WindowMode::Normal, {190, 0}},
  };
  for (const auto& c : cases) {
    const Point p = placeWindow(c.area, c.w, c.h, c.m);
    EXPECT_EQ(p.x, c.want.x) << c.area.min.x << "," << c.area.min.y << " " << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.want.y) << c.area.min.x << "," << c.area.min.y << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(windowSize(WindowMode::Normal).width, 420);
  EXPECT_EQ(windowSize(WindowMode::Normal).height, 600);
  EXPECT_EQ(windowSize(WindowMode::Panel).height, 520);
  EXPECT_EQ(windowSize(WindowMode::Mini).height, 64);
}

TEST(PageResource, LogoIsInsertedAsADataAddressEverywhere) {
  const std::string page = pageHTML();
  EXPECT_EQ(page.find("LOGO_DATA_URL"), std::string::npos);
  const std::string data = "data:image/png;base64," + base64Encode(logoPNG());
  size_t n = 0;
  // Restarting one past each hit finds every copy of the address; the page holds two.
  for (size_t at = page.find(data); at != std::string::npos; at = page.find(data, at + 1)) ++n;
  EXPECT_EQ(n, 2u);
  // A 256 x 256 PNG: signature, then the IHDR width and height.
  const std::string_view png = logoPNG();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Width and height start at byte 16, after the 8-byte signature and the chunk's 4-byte length
  // and 4-byte type. Each is big-endian, so 0 0 1 0 is 256. The explicit length is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\1\0\0\0\1\0", 8));
  // Nothing may come from the network.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace qel
