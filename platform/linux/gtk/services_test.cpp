// ScreenAwake, the folder helpers and the file dialog against a real X server,
// a private session bus with stand-in desktop services, and a stand-in
// xdg-open found through PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/gtk/awake.h"
#include "platform/linux/gtk/desktop.h"
#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/test_display.h"
#include "platform/linux/gtk/ui_queue.h"
#include "platform/linux/gtk/web_window.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace qel::gtk {
namespace {

using namespace std::chrono_literals;

// A private session bus (dbus-daemon) for one test, with stand-ins for the
// desktop's screen-saver and file-manager services (or, with
// sessionManagerOnly, only GNOME's session manager, as a desktop without the
// screen-saver service has) served from a thread of their own. Records every
// call as a line.
class FakeSessionBus {
 public:
  explicit FakeSessionBus(bool sessionManagerOnly = false)
      : sessionManagerOnly_(sessionManagerOnly) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const bool fromMain = test::OnMainThread();
    pid_ = ::fork();
    if (pid_ == 0) {
      test::BecomeGuardedChild(fromMain);
      ::dup2(fds[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) {
      ::setpgid(pid_, pid_);
      test::GuardGroup(pid_);
    }
    ::close(fds[1]);
    std::string addr;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
    ::close(fds[0]);
    if (addr.empty()) return;
    address_ = addr;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(ctx_);
      ready.set_value(serve());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ok_ = started.get();
  }

  ~FakeSessionBus() {
    if (loop_) {
      g_main_loop_quit(loop_);
      if (thread_.joinable()) thread_.join();
      if (conn_) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      test::ReleaseGroup(pid_);
    }
  }

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(const std::string& call, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& c : calls())
        if (c == call) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  bool serve() {
    static const char* kXml =
        "<node>"
        "<interface name='org.freedesktop.ScreenSaver'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface>"
        "<interface name='org.gnome.SessionManager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeSessionBus::onCall, nullptr, nullptr, {}};
    std::vector<const char*> names;
    if (sessionManagerOnly_) {
      g_dbus_connection_register_object(conn_, "/org/gnome/SessionManager", info->interfaces[2],
                                        &vtable, this, nullptr, nullptr);
      names = {"org.gnome.SessionManager"};
    } else {
      g_dbus_connection_register_object(conn_, "/org/freedesktop/ScreenSaver", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info->interfaces[1],
                                        &vtable, this, nullptr, nullptr);
      names = {"org.freedesktop.ScreenSaver", "org.freedesktop.FileManager1"};
    }
    g_dbus_node_info_unref(info);
    for (const char* name : names) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!r) return false;
      g_variant_unref(r);
    }
    return true;
  }

  // Runs on the stand-in's own thread (its main context).
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<FakeSessionBus*>(data);
    std::string line = method;
    if (g_str_equal(method, "Inhibit") && g_variant_n_children(params) == 4) {
      const gchar *app, *why;
      guint32 xid = 0, flags = 0;
      g_variant_get(params, "(&su&su)", &app, &xid, &why, &flags);
      line += std::string(" ") + app + " " + std::to_string(xid) + " " + why + " " +
              std::to_string(flags);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    } else if (g_str_equal(method, "Uninhibit")) {
      guint32 cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      line += " " + std::to_string(cookie);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (g_str_equal(method, "Inhibit")) {
      const gchar *app, *why;
      g_variant_get(params, "(&s&s)", &app, &why);
      line += std::string(" ") + app + " " + why;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 42u));
    } else if (g_str_equal(method, "UnInhibit")) {
      guint32 cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      line += " " + std::to_string(cookie);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      GVariantIter* it;
      const gchar* startup;
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* uri;
      while (g_variant_iter_next(it, "&s", &uri)) line += std::string(" ") + uri;
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(line);
  }

  const bool sessionManagerOnly_;
  pid_t pid_ = -1;
  std::string address_;
  bool ok_ = false;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// An xdg-open that writes its arguments to a file, first on PATH.
struct FakeXdgOpen {
  test::TempDir dir;
  std::string log = dir.file("calls");
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  test::ScopedEnv path{"PATH", (dir.path() + ":" + oldPath).c_str()};

  FakeXdgOpen() {
    const std::string script = dir.file("xdg-open");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string waitCall(int tries = 100) const {
    for (int i = 0; i < tries; ++i) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

struct SaverInfo {
  int state = -1;
  unsigned long idleMs = 0;  // since the last input, by the server's clock
};

SaverInfo screenSaver() {
  SaverInfo out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  out = {info->state, info->idle};
  XFree(info);
  XCloseDisplay(d);
  return out;
}

// The screen saver's state once pred holds, or the last one seen after 15 s.
template <typename Pred>
SaverInfo waitScreenSaver(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  SaverInfo i = screenSaver();
  while (!pred(i) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    i = screenSaver();
  }
  return i;
}

void setScreenSaverTimeout(int seconds) {
  if (Display* d = XOpenDisplay(nullptr)) {
    XSetScreenSaver(d, seconds, 0, DontPreferBlanking, AllowExposures);
    XResetScreenSaver(d);
    XCloseDisplay(d);
  }
}

TEST(KeepAwake, HoldsOneInhibitionThroughXAndTheSessionBus) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);
  FakeSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "no private session bus (dbus-daemon)";
  test::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

  ThreadSequence seq("qel-awake");
  ScreenAwake awake(seq);
  setScreenSaverTimeout(1);
  awake.Set(true);
  awake.Set(true);
  AwakeStatus s = awake.Query();
  EXPECT_TRUE(s.held);
  EXPECT_TRUE(s.xSuspended);
  EXPECT_TRUE(s.inhibited);
  // Idle for twice the timeout, by the server's own clock: long enough for
  // the saver to have come on, were it not held.
  SaverInfo held = waitScreenSaver([](const SaverInfo& i) { return i.idleMs >= 2000; });
  EXPECT_GE(held.idleMs, 2000u);
  EXPECT_EQ(held.state, ScreenSaverOff) << "the screen saver came on while held";
  // A second "on" holds nothing more.
  EXPECT_EQ(bus.calls(), std::vector<std::string>({"Inhibit Temrik Temrik oturumu"}));

  awake.Set(false);
  s = awake.Query();
  EXPECT_FALSE(s.held || s.xSuspended || s.inhibited);
  EXPECT_TRUE(bus.WaitFor("UnInhibit 42"));
  EXPECT_EQ(waitScreenSaver([](const SaverInfo& i) { return i.state == ScreenSaverOn; }).state,
            ScreenSaverOn)
      << "released, the idle screen saver starts again";
  awake.Set(false);  // harmless without a hold
  EXPECT_EQ(bus.calls().size(), 2u);
  setScreenSaverTimeout(0);
}

// A Wayland desktop has no X screen saver, and one without the screen-saver
// service on the bus (GNOME without its settings daemon) still has the
// session manager's idle inhibition.
TEST(KeepAwake, WithoutXOrTheScreenSaverServiceTheSessionManagerHoldsIt) {
  FakeSessionBus bus(/*sessionManagerOnly=*/true);
  ASSERT_TRUE(bus.ok()) << "no private session bus (dbus-daemon)";
  test::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  test::ScopedEnv display("DISPLAY", nullptr);

  ThreadSequence seq("qel-awake");
  ScreenAwake awake(seq);
  awake.Set(true);
  AwakeStatus s = awake.Query();
  EXPECT_TRUE(s.held);
  EXPECT_FALSE(s.xSuspended);
  EXPECT_TRUE(s.inhibited);
  // Flag 8: the session must not be marked idle.
  EXPECT_EQ(bus.calls(), std::vector<std::string>({"Inhibit Temrik 0 Temrik oturumu 8"}));
  awake.Set(false);
  EXPECT_FALSE(awake.Query().inhibited);
  EXPECT_TRUE(bus.WaitFor("Uninhibit 7"));
}

TEST(Desktop, ShowInFolderAsksTheFileManagerOrOpensTheFolder) {
  test::sharedXvfb();
  test::TempDir files;
  const std::string file = files.file("rapor 1.pdf");
  std::ofstream(file) << "x";
  {
    FakeXdgOpen xdg;
    FakeSessionBus bus;
    ASSERT_TRUE(bus.ok());
    test::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    BlockingPool pool("qel-test", 1, 4);
    showInFolder(file, pool);
    EXPECT_TRUE(bus.WaitFor("ShowItems file://" + files.path() + "/rapor%201.pdf"));
    pool.Stop();  // the call has ended: a folder opened by it is seen below
    EXPECT_EQ(xdg.waitCall(10), "") << "the folder must not open as well";
  }
  {
    // No session bus: the folder opens instead.
    FakeXdgOpen xdg;
    test::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-no-bus");
    BlockingPool pool("qel-test", 1, 4);
    showInFolder(file, pool);
    EXPECT_EQ(xdg.waitCall(), files.path());
  }
  {
    FakeXdgOpen xdg;
    openFolder(files.path() + "/a b; echo x");
    EXPECT_EQ(xdg.waitCall(), files.path() + "/a b; echo x") << "one argument, no shell";
  }
  const std::string dl = downloadDir();
  EXPECT_EQ(std::filesystem::path(dl).filename(), "Temrik");
  EXPECT_TRUE(std::filesystem::is_directory(dl));
}

// Runs a window loop on this thread while fn runs on another; ends the loop
// when fn returns.
void withLoop(const std::function<void(WebWindow&)>& fn) {
  auto w = WebWindow::Create();
  ASSERT_TRUE(w);
  WebWindow& win = **w;
  std::thread t([&] {
    while (!uiLoopRunning()) std::this_thread::sleep_for(10ms);
    fn(win);
    win.Post([&win] { win.Terminate(); });
  });
  win.RunLoop();
  t.join();
}

// The file dialog with the given title, looked up on the UI thread.
GtkFileChooser* findDialog(const std::string& title) {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        title == gtk_window_get_title(GTK_WINDOW(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  }
  g_list_free(tops);
  return found;
}

TEST(FilePicker, ShowsTheDialogOnTheUIThreadAndReturnsTheChoice) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);
  test::TempDir dir;
  std::ofstream(dir.file("a.txt")) << "a";
  std::ofstream(dir.file("b.txt")) << "b";
  FilePicker picker;
  const std::string title = "Gönderilecek dosyaları seçin";

  // No loop: nobody could answer.
  EXPECT_TRUE(picker.PickFiles(title).empty());

  // Futures outlive the loop: a PickFiles that never returned would
  // otherwise block the loop's end in the future's destructor.
  std::future<std::vector<std::string>> chosen, cancelled;
  withLoop([&](WebWindow& win) {
    // On the UI thread itself it would wait for ever: refused.
    std::promise<size_t> onUi;
    win.Post([&] { onUi.set_value(picker.PickFiles(title).size()); });
    EXPECT_EQ(onUi.get_future().get(), 0u);

    // Chosen files come back in order.
    chosen = std::async(std::launch::async, [&] { return picker.PickFiles(title); });
    bool answered = false;
    bool folderSet = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      std::this_thread::sleep_for(100ms);
      std::promise<bool> step;
      win.Post([&] {
        GtkFileChooser* d = findDialog(title);
        if (!d) return step.set_value(false);
        if (!folderSet) {
          gtk_file_chooser_set_current_folder(d, dir.path().c_str());
          folderSet = true;
          return step.set_value(false);
        }
        // The folder loads asynchronously; select once it is there.
        gtk_file_chooser_select_all(d);
        GSList* sel = gtk_file_chooser_get_filenames(d);
        const bool both = g_slist_length(sel) == 2;
        g_slist_free_full(sel, g_free);
        if (both) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        step.set_value(both);
      });
      answered = step.get_future().get();
    }
    EXPECT_TRUE(answered) << "the dialog never showed both files selected";
    if (chosen.wait_for(5s) == std::future_status::ready) {
      EXPECT_EQ(chosen.get(), std::vector<std::string>({dir.file("a.txt"), dir.file("b.txt")}));
    } else {
      ADD_FAILURE() << "PickFiles did not return";
    }

    // Cancelled: nothing.
    cancelled = std::async(std::launch::async, [&] { return picker.PickFiles(title); });
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      std::this_thread::sleep_for(100ms);
      std::promise<bool> step;
      win.Post([&] {
        GtkFileChooser* d = findDialog(title);
        if (d) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        step.set_value(d != nullptr);
      });
      closed = step.get_future().get();
    }
    EXPECT_TRUE(closed);
    if (cancelled.wait_for(5s) == std::future_status::ready)
      EXPECT_TRUE(cancelled.get().empty());
    else
      ADD_FAILURE() << "PickFiles did not return after cancel";
  });

  // The loop ends while a dialog is open: the waiter is released.
  std::future<std::vector<std::string>> orphan;
  withLoop([&](WebWindow& win) {
    orphan = std::async(std::launch::async, [&] { return picker.PickFiles(title); });
    // The dialog is open before the loop ends; otherwise the empty answer
    // below would only say that no dialog ever came up.
    bool open = false;
    for (int i = 0; i < 300 && !open; ++i) {
      std::promise<bool> step;
      win.Post([&] { step.set_value(findDialog(title) != nullptr); });
      open = step.get_future().get();
      if (!open) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(open) << "the file dialog never opened";
  });
  ASSERT_EQ(orphan.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(orphan.get().empty());
}

}  // namespace
}  // namespace qel::gtk
