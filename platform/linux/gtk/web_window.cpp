#include "platform/linux/gtk/web_window.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/ui_queue.h"
#include "shell/log.h"
#include "shell/util.h"
#include "ui/placement.h"
#include "ui/resources.h"

namespace qel::gtk {

struct WebWindow::Binding {
  std::string name;
  PageFunction fn;
};

namespace {

GdkPixbuf* logoPixbuf() {
  const std::string_view png = logoPNG();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

// Defines window.<name>(...args) for every bound function before the page's
// own script runs; the arguments travel as one JSON array.
std::string bridgeScript(const std::vector<std::string>& names) {
  return "(function(){var n=" + dumpJSON(names) +
         ";n.forEach(function(k){var h=window.webkit.messageHandlers[k];"
         "window[k]=function(){h.postMessage(JSON.stringify(Array.prototype.slice.call("
         "arguments)));};});})();";
}

// A Wayland desktop does not let a program place its own window or keep it
// above the others, and the window's session panel lives in the screen's
// corner above everything: where the desktop also runs XWayland (DISPLAY
// beside WAYLAND_DISPLAY), the window goes through X11, where the compositor
// honours both (measured on GNOME); without XWayland, natively. GDK_BACKEND,
// where set, still decides. Only before GTK opens its display.
void chooseBackend() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if (gdk_display_get_default() || !wayland || !*wayland || !x11 || !*x11) return;
  gdk_set_allowed_backends("x11,wayland");
}

}  // namespace

const char* WebWindow::Backend() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return "";
  // By type name: the backends' own headers bring X11's macros along.
  const std::string type = G_OBJECT_TYPE_NAME(d);
  if (type == "GdkX11Display") return "x11";
  if (type == "GdkWaylandDisplay") return "wayland";
  return "other";
}

Result<std::unique_ptr<WebWindow>> WebWindow::Create() {
  chooseBackend();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error("ekran açılamadı"));
  static std::once_flag logged;
  std::call_once(logged, [] {
    if (!std::getenv("WAYLAND_DISPLAY")) return;
    logf("pencere: %s",
         std::string(Backend()) == "x11" ? "X11 üzerinden (XWayland)" : "Wayland (yerel)");
  });
  std::unique_ptr<WebWindow> self(new WebWindow());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self->window_);
  gtk_window_set_title(win, "Temrik");
  gtk_window_set_default_size(win, 420, 600);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = logoPixbuf()) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }

  // One local document that never navigates: the engine's caches are sized
  // for a single document, and nothing goes to disk (no HTTP cache, no
  // storage), which keeps the window's memory low.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  self->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(self->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  self->ucm_ = webkit_user_content_manager_new();
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                             "user-content-manager", self->ucm_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A small page with nothing to animate: software drawing is plenty, and
  // without accelerated compositing neither process loads a GL stack
  // (under Xvfb: Mesa's software rasteriser with its LLVM, ~50 MB).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));

  g_signal_connect(self->window_, "destroy", G_CALLBACK(&WebWindow::onDestroy), self.get());
  g_signal_connect(self->window_, "focus-in-event", G_CALLBACK(&WebWindow::onFocusIn), self.get());
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&WebWindow::onDecidePolicy),
                   self.get());
  g_signal_connect(self->view_, "context-menu", G_CALLBACK(&WebWindow::onContextMenu), nullptr);
  return self;
}

WebWindow::~WebWindow() {
  alive_->store(false);
  destroyWidgets();
  if (ucm_) {
    for (auto& [name, b] : bindings_) g_signal_handlers_disconnect_by_data(ucm_, b.get());
    g_object_unref(ucm_);
  }
  if (context_) g_object_unref(context_);
}

void WebWindow::Post(std::function<void()> fn) {
  if (!alive_->load()) return;
  uiQueue().Post([alive = alive_, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

void WebWindow::Bind(const std::string& name, PageFunction fn) {
  if (!ucm_ || bindings_.count(name)) return;
  auto b = std::make_unique<Binding>(Binding{name, std::move(fn)});
  const std::string signal = "script-message-received::" + name;
  g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&WebWindow::onScriptMessage), b.get());
  webkit_user_content_manager_register_script_message_handler(ucm_, name.c_str());
  bindings_[name] = std::move(b);
}

void WebWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r,
                                gpointer data) {
  // UI thread.
  auto* b = static_cast<Binding*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!v || !jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  auto args = parseJSON(text ? text : "");
  g_free(text);
  if (!args || !args->is_array()) return;
  try {
    b->fn(*args);
  } catch (const std::exception& e) {
    logf("arayüz: %s: %s", b->name.c_str(), e.what());
  }
}

void WebWindow::Load(const std::string& html) {
  if (!view_) return;
  std::vector<std::string> names;
  names.reserve(bindings_.size());
  for (const auto& [name, b] : bindings_) names.push_back(name);
  const std::string js = bridgeScript(names);
  WebKitUserScript* us =
      webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_remove_all_scripts(ucm_);
  webkit_user_content_manager_add_script(ucm_, us);
  webkit_user_script_unref(us);
  loaded_ = false;
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

gboolean WebWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer data) {
  // UI thread. The window shows our page and nothing else: the first
  // navigation is the page itself; later ones (a file dropped on the window,
  // a link, a reload) would replace the interface and are refused.
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (!self->loaded_) {
    self->loaded_ = true;
    return FALSE;
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean WebWindow::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
  // Only editing entries: navigation entries would leave the page.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        break;
      default:
        drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void WebWindow::Eval(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::SetMode(WindowMode m) {
  if (!window_) return;
  mode_ = m;
  modeSet_ = true;
  GtkWindow* win = GTK_WINDOW(window_);
  const WindowSize sz = windowSize(m);
  if (isFloating(m)) {
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_stick(win);
  } else {
    gtk_window_set_keep_above(win, FALSE);
    gtk_window_unstick(win);
  }
  gtk_window_resize(win, sz.width, sz.height);
  place();
  if (isFloating(m)) {
    gtk_widget_show(window_);
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
  }
  schedulePlacementCheck();
}

void WebWindow::place() {
  if (!window_ || !modeSet_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  GdkRectangle wa{0, 0, 0, 0};
  if (mon) gdk_monitor_get_workarea(mon, &wa);

  // The frame adds what the window manager draws around the content; without
  // a window manager there is none. Measured now, so the later checks
  // correct a first guess made before the frame existed.
  const WindowSize sz = windowSize(mode_);
  int fw = sz.width;
  int fh = sz.height;
  if (gw && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    fw += frame.width - gdk_window_get_width(gw);
    fh += frame.height - gdk_window_get_height(gw);
  }
  const Point p = placeWindow(rectAt(wa.x, wa.y, wa.width, wa.height), fw, fh, mode_);
  gtk_window_move(GTK_WINDOW(window_), p.x, p.y);
}

void WebWindow::schedulePlacementCheck() {
  // Without a window manager gravity is not honoured and a resize can land
  // after the move; re-place once the window has settled.
  for (guint& t : placeTimers_) {
    if (t) g_source_remove(t);
    t = 0;
  }
  placeTimers_[0] = g_timeout_add(150, &WebWindow::onPlacementCheck, this);
  placeTimers_[1] = g_timeout_add(600, &WebWindow::onPlacementCheck, this);
}

gboolean WebWindow::onPlacementCheck(gpointer data) {
  // UI thread.
  auto* self = static_cast<WebWindow*>(data);
  for (guint& t : self->placeTimers_) {
    if (t == g_source_get_id(g_main_current_source())) t = 0;
  }
  self->place();
  return G_SOURCE_REMOVE;
}

void WebWindow::Attention() {
  if (window_) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
}

gboolean WebWindow::onFocusIn(GtkWidget* w, GdkEvent*, gpointer) {
  // The user has seen the window: the request is answered.
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  return FALSE;
}

void WebWindow::RunLoop() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  // In front of the other windows at start: the user has just opened it to
  // read the ID and password out.
  gtk_window_present(GTK_WINDOW(window_));
  inLoop_ = true;
  setUiLoopRunning(true);
  gtk_main();
  setUiLoopRunning(false);
  inLoop_ = false;
  alive_->store(false);
  destroyWidgets();
}

void WebWindow::Terminate() {
  if (inLoop_) gtk_main_quit();
}

void WebWindow::onDestroy(GtkWidget*, gpointer data) {
  // UI thread: the user closed the window, or we destroyed it.
  auto* self = static_cast<WebWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->inLoop_) gtk_main_quit();
}

void WebWindow::destroyWidgets() {
  for (guint& t : placeTimers_) {
    if (t) g_source_remove(t);
    t = 0;
  }
  // An open file dialog goes with the window: left behind, a modal one would
  // hold its grab with nobody to answer it.
  closeFileDialogs();
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
}

}  // namespace qel::gtk
