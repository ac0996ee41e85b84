#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

// The three layouts of the host window. Sizes are content sizes in pixels.
enum class WindowMode { Normal, Panel, Mini };

struct WindowSize {
  int width = 0;
  int height = 0;
};

// Normal 420 x 600, panel 360 x 520, mini 360 x 64.
WindowSize windowSize(WindowMode m);
// Panel and mini float above other windows on every workspace.
inline bool isFloating(WindowMode m) {
  return m != WindowMode::Normal;
}

// The desktop window that hosts the page in the system web engine. The one
// real implementation is the GTK/WebKitGTK window; tests use a fake.
//
// Threads: Post() may be called from any thread. Everything else is called on
// the UI thread only (the thread that runs RunLoop()), except Bind(), which is
// called before RunLoop() on the thread that will run it.
class NativeWindow {
 public:
  // A page function: args is the JSON array the page passed (already parsed;
  // an array, possibly empty). Runs on the UI thread.
  using PageFunction = std::function<void(const nlohmann::json& args)>;

  virtual ~NativeWindow() = default;

  // Any thread. Runs fn on the UI thread, after every function posted before
  // it (one queue, first in first out). Work posted after the loop has ended
  // is dropped without running (fn is destroyed on some thread).
  virtual void Post(std::function<void()> fn) = 0;

  // Makes window[name](...args) callable from the page's script. Before Load.
  virtual void Bind(const std::string& name, PageFunction fn) = 0;
  // Shows a self-contained HTML document.
  virtual void Load(const std::string& html) = 0;
  // Evaluates a script in the loaded page; the result is ignored.
  virtual void Eval(const std::string& script) = 0;
  // Resizes and places the window for a mode: floating modes at the
  // bottom-right corner of the work area, normal centred.
  virtual void SetMode(WindowMode m) = 0;
  // Asks the desktop for the user's attention (once).
  virtual void Attention() = 0;
  // Runs the event loop until Terminate() or until the user closes the
  // window; then the window is gone. Called once.
  virtual void RunLoop() = 0;
  // Ends RunLoop(). UI thread (post it from elsewhere).
  virtual void Terminate() = 0;
};

// The desktop's folder helpers used by the page functions.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The incoming-files folder, created (0755) when missing.
  virtual std::string DownloadDir() = 0;
  // Opens a folder in the file manager; does not wait.
  virtual void OpenFolder(const std::string& path) = 0;
  // Shows a file selected in the file manager; does not wait.
  virtual void ShowInFolder(const std::string& path) = 0;
};

}  // namespace qel
