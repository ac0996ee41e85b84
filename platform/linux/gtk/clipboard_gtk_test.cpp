// The GTK clipboard against a real X server, with xclip as the other program
// on the desktop.
#include "platform/linux/gtk/clipboard_gtk.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/linux/gtk/test_display.h"
#include "platform/linux/gtk/ui_queue.h"
#include "tests/support/temp_dir.h"

namespace qel::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a plain GTK loop on this thread, as the window does, while fn runs on
// another; ends the loop when fn returns. The loop counts as running before
// fn starts: work fn posts waits in the queue until the loop turns, whereas
// a flag raised after the thread's start would race with fn's first check.
void withUiLoop(const std::function<void()>& fn) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  setUiLoopRunning(true);
  std::thread t([&] {
    fn();
    uiQueue().Post([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  setUiLoopRunning(false);
  t.join();
  g_main_loop_unref(loop);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Retries read until it gives want: the other program takes the clipboard
// some time after its command returns.
template <typename Read>
std::string waitForContent(Read read, const std::string& want) {
  std::string got;
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    Result<std::string> r = read(Clock::now() + 2s);
    got = r ? *r : "<" + r.error().message() + ">";
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

// Bytes that are not text: every byte value, a PNG signature, and enough of
// them that X hands them over in increments.
std::string binaryImage(size_t n, unsigned seed) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::mt19937 rng(seed);
  while (png.size() < n) png += static_cast<char>(rng() & 0xff);
  return png;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::Xvfb& x = test::sharedXvfb();
    QEL_REQUIRE_XVFB(x);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // GTK loads its theme when the process makes its first widget, which the
    // clipboard's first operation would otherwise do (a hidden one of its
    // own). Under the sanitizers on a busy machine that took over 10 s, all
    // of it inside that operation's deadline; the program pays it when its
    // window opens, and the tests pay it here, outside any deadline.
    gtk_widget_destroy(gtk_invisible_new());
  }
  test::Xvfb& x() { return test::sharedXvfb(); }
  test::TempDir dir;
};

TEST_F(GtkClipboardTest, RoundTripsTextAndPngBytesWithAnotherProgram) {
  withUiLoop([&] {
    auto made = newClipboard();
    ASSERT_TRUE(made) << made.error().message();
    Clipboard& cb = **made;
    // Room for a loaded machine: what is tested here is the content, and the
    // deadlines have a test of their own below.
    auto soon = [] { return Clock::now() + 10s; };

    // Ours to theirs: text.
    const std::string text = "merhaba dünya\nçay şeker 1234";
    ASSERT_TRUE(cb.WriteText(text, soon()));
    EXPECT_EQ(x().run("xclip -selection clipboard -o > " + dir.file("out.txt")), 0);
    EXPECT_EQ(readFile(dir.file("out.txt")), text);

    // Ours to theirs: PNG bytes, unchanged, also when large.
    const std::string ours = binaryImage(700 * 1024, 1);
    ASSERT_TRUE(cb.WritePNG(ours, soon()));
    EXPECT_EQ(x().run("xclip -selection clipboard -t image/png -o > " + dir.file("out.png")), 0);
    EXPECT_TRUE(readFile(dir.file("out.png")) == ours) << "PNG bytes changed on the way";
    // Our own image reads back as itself; there is no text.
    auto png = cb.ReadPNG(soon());
    ASSERT_TRUE(png);
    EXPECT_TRUE(*png == ours);
    EXPECT_EQ(readClip(cb).key, "i:" + sha1Hex(ours));

    // Theirs to ours: text.
    writeFile(dir.file("in.txt"), "kopyalandı ✓");
    EXPECT_EQ(x().run("xclip -selection clipboard -i " + dir.file("in.txt") + " >/dev/null 2>&1"),
              0);
    EXPECT_EQ(waitForContent([&](ClipDeadline d) { return cb.ReadText(d); }, "kopyalandı ✓"),
              "kopyalandı ✓");
    EXPECT_EQ(readClip(cb).key, "t:" + sha1Hex("kopyalandı ✓"));

    // Theirs to ours: PNG bytes.
    const std::string theirs = binaryImage(300 * 1024, 2);
    writeFile(dir.file("in.png"), theirs);
    EXPECT_EQ(x().run("xclip -selection clipboard -t image/png -i " + dir.file("in.png") +
                      " >/dev/null 2>&1"),
              0);
    EXPECT_TRUE(waitForContent([&](ClipDeadline d) { return cb.ReadPNG(d); }, theirs) == theirs);
    auto none = cb.ReadText(soon());
    EXPECT_TRUE(!none || none->empty());
  });
}

// An owner that never answers costs a reader its deadline, not GTK's own
// half-minute time-out; a deadline already past is refused at once.
TEST_F(GtkClipboardTest, FrozenOwnerEndsTheReadAtTheDeadline) {
  withUiLoop([&] {
    auto made = newClipboard();
    ASSERT_TRUE(made) << made.error().message();
    Clipboard& cb = **made;

    EXPECT_FALSE(cb.ReadText(Clock::now() - 1ms));
    EXPECT_FALSE(cb.WriteText("late", Clock::now() - 1ms));

    writeFile(dir.file("frozen.txt"), "donmuş");
    const std::string pidFile = dir.file("pid");
    ASSERT_EQ(x().run("sh -c 'xclip -quiet -selection clipboard -i " + dir.file("frozen.txt") +
                      " </dev/null >/dev/null 2>&1 & echo $! > " + pidFile + "'"),
              0);
    const pid_t pid = std::stoi(readFile(pidFile));
    EXPECT_EQ(waitForContent([&](ClipDeadline d) { return cb.ReadText(d); }, "donmuş"), "donmuş");
    ::kill(pid, SIGSTOP);

    // Our deadline ends the read, not GTK's own (30 s) nor never: the
    // bound sits well below the first and well above any machine's speed.
    auto start = Clock::now();
    EXPECT_FALSE(cb.ReadText(Clock::now() + 300ms));
    EXPECT_LT(Clock::now() - start, 15s);

    // Both of readClip's reads end at our deadline (one deadline for both,
    // which the fake clipboard's test of readClip checks).
    start = Clock::now();
    EXPECT_EQ(readClip(cb).key, "empty");
    EXPECT_LT(Clock::now() - start, 15s);

    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);

    // The clipboard works again once someone else owns it.
    ASSERT_TRUE(cb.WriteText("yeniden", Clock::now() + 2s));
    EXPECT_EQ(waitForContent([&](ClipDeadline d) { return cb.ReadText(d); }, "yeniden"), "yeniden");
  });
}

TEST_F(GtkClipboardTest, RefusesWithoutARunningLoop) {
  EXPECT_FALSE(newClipboard());
  std::shared_ptr<Clipboard> cb;
  withUiLoop([&] {
    auto made = newClipboard();
    ASSERT_TRUE(made);
    cb = *made;
  });
  ASSERT_TRUE(cb);
  // Refused at once: a call that waited for the loop would wait out its
  // deadline of an hour.
  const auto start = Clock::now();
  EXPECT_FALSE(cb->ReadText(Clock::now() + 1h));
  EXPECT_FALSE(cb->WriteText("x", Clock::now() + 1h));
  EXPECT_LT(Clock::now() - start, 1min);
}

}  // namespace
}  // namespace qel::gtk
