#pragma once

// A native Wayland application for tests (gtk_client_main.cpp), started in
// the compositor of $WAYLAND_DISPLAY full-screen on one monitor, in a
// guarded process group of its own that is killed with the object. It
// reports what it receives as JSON objects; see gtk_client_main.cpp for the
// kinds ("ev") and fields.
//
//   GtkClient app(1);                    // full-screen on the second monitor
//   ASSERT_TRUE(app.ok()) << app.error();
//   auto e = app.NextOf({"button"});     // skips motion, focus, ...
//   EXPECT_EQ((*e)["x"], 10.0);

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "shell/util.h"

namespace qel::wayland::testing {

class GtkClient {
 public:
  // Waits up to `timeout` for the window to be full-screen on `monitor`
  // (GDK's monitor number).
  explicit GtkClient(int monitor = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~GtkClient();
  GtkClient(const GtkClient&) = delete;
  GtkClient& operator=(const GtkClient&) = delete;

  bool ok() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  // The "ready" report: the monitor's rectangle (mx, my, mw, mh) and the
  // window's size (w, h).
  const json& ready() const { return ready_; }

  // The next report; nullopt when none came within `timeout` or the client
  // ended.
  std::optional<json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next report of one of the given kinds; others are dropped.
  std::optional<json> NextOf(std::initializer_list<std::string_view> kinds,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the compositor gives the window the keyboard's focus: a
  // headless compositor has no keyboard until a remote session warms up its
  // seat. Drops the reports before. (The pointer comes into the window with
  // the first motion over it: a test moves it there.)
  bool WaitForKeyboard(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Drops every report that has arrived so far.
  void Drain();

  // Clipboard through GTK. Copy returns once the client has taken the
  // content; Paste gives nullopt when the client got nothing (no owner, no
  // such type) and the bytes otherwise.
  bool CopyText(const std::string& text);
  bool CopyPNG(const std::string& png);
  // Offers a text and then hangs when a program asks for it.
  bool CopyStalled();
  std::optional<std::string> PasteText(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> PastePNG(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool send(const std::string& line);
  bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> paste(const char* verb, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;   // the client's stdin
  int out_ = -1;  // its stdout
  std::string buf_;
  std::string error_;
  json ready_;
};

}  // namespace qel::wayland::testing
