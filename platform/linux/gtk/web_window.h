#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/error.h"
#include "ui/native_window.h"

namespace qel::gtk {

// The host window on GTK 3 + WebKitGTK 4.1: one toplevel holding one web
// view. Created on the thread that becomes the UI thread; every method except
// Post() runs there.
class WebWindow final : public NativeWindow {
 public:
  // Initialises GTK when needed and creates the (hidden) window: title
  // "Temrik", 420 x 600, developer tools off. Fails without a display.
  // On a Wayland desktop that also runs XWayland the window is an X11 one
  // (see the .cpp for why); GDK_BACKEND overrides.
  static Result<std::unique_ptr<WebWindow>> Create();
  // The windowing system GTK opened: "x11", "wayland", "other", or "" before
  // the first Create. Any thread, once GTK is initialised.
  static const char* Backend();
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void Post(std::function<void()> fn) override;
  void Bind(const std::string& name, PageFunction fn) override;
  void Load(const std::string& html) override;
  void Eval(const std::string& script) override;
  void SetMode(WindowMode m) override;
  void Attention() override;
  void RunLoop() override;
  void Terminate() override;

  // For tests and the platform layer; null once the loop has ended.
  GtkWindow* gtkWindow() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  WebWindow() = default;
  struct Binding;

  // UI thread. Moves the window to its place for mode_, from the monitor's
  // work area and the frame the window manager (if any) put around it.
  void place();
  void schedulePlacementCheck();
  void destroyWidgets();

  // GTK and WebKit signal handlers and timers: all run on the UI thread.
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  static void onDestroy(GtkWidget*, gpointer);
  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer);
  static gboolean onPlacementCheck(gpointer);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // owned; the view holds its own reference
  std::map<std::string, std::unique_ptr<Binding>> bindings_;
  // Shared with posted work, which runs only while the window lives.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool loaded_ = false;
  bool inLoop_ = false;
  WindowMode mode_ = WindowMode::Normal;
  bool modeSet_ = false;
  guint placeTimers_[2] = {0, 0};
};

}  // namespace qel::gtk
