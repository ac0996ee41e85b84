// A native Wayland application for the tests of remote input and the
// clipboard: a full-screen GTK window on one monitor that prints, one JSON
// object a line on stdout, what it receives, and copies or pastes through
// GTK's clipboard on command.
//
//   GDK_BACKEND=wayland qel_wayland_gtk_client [MONITOR]
//
// Lines out ("ev" names the kind; x and y are window coordinates, which are
// the monitor's own since the window covers it):
//   {"ev":"ready","monitor":0,"mx":0,"my":0,"mw":1920,"mh":1080,"w":1920,"h":1080}
//   {"ev":"focus","in":true}        the keyboard's focus came (or went)
//   {"ev":"enter","x":10,"y":20}     the pointer came into the window ("leave": left it)
//   {"ev":"motion","x":10,"y":20,"state":0}
//   {"ev":"button","press":true,"button":1,"x":10,"y":20,"state":0}
//   {"ev":"scroll","dir":"down","dx":0,"dy":0,"x":10,"y":20}   dir: up down left right smooth
//   {"ev":"key","press":true,"keyval":65,"name":"A","code":38,"state":1,"unicode":65}
//   {"ev":"copied","ok":true}
//   {"ev":"paste","kind":"text","data":"BASE64"}  data null when nothing came
//   {"ev":"targets","list":["text/plain;charset=utf-8"]}
// Lines in:
//   copy-text BASE64 | copy-png BASE64 | paste-text | paste-png | targets | quit
//   copy-stall   offers a text and hangs when asked for it (a frozen owner)

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Null until main() creates it; announceIfReady() checks for that.
GtkWidget* window = nullptr;
int monitorIndex = 0;
// Set once "ready" is out, so later configure and state events do not repeat it.
bool announced = false;

// Names are ASCII identifiers and the data Base64, but a key name could in
// principle carry a quote: escape what JSON needs.
std::string quoted(const char* s) {
  // Gives a complete JSON string, quotes included; null becomes an empty one. Bytes from 0x80 up
  // pass through unchanged, so UTF-8 stays intact.
  std::string out = "\"";
  for (const char* p = s ? s : ""; *p; ++p) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters below 0x20.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  // stdout is a pipe in the tests and therefore fully buffered; without the flush a report would
  // sit here while the test waits for it.
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string num(double v) {
  char buf[32];
  // Two decimals are kept: 10 is sent as 10.00, which a JSON reader takes as the number 10.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void announceIfReady() {
  // Called for both configure and state events, since the full-screen state and the final size can
  // arrive in either order; whichever completes the pair sends the report.
  if (announced || !window) return;
  GdkWindow* w = gtk_widget_get_window(window);
  // There is no GdkWindow until the widget is realized.
  if (!w || !(gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_monitor(display, monitorIndex);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int ww = gdk_window_get_width(w), wh = gdk_window_get_height(w);
  // The state can be set while the window still has its old size. On a 1920x1080 monitor an
  // 800x600 window stops here, and a later configure event tries again.
  if (ww != g.width || wh != g.height) return;  // not yet at its full-screen size
  announced = true;
  emit("{\"ev\":\"ready\",\"monitor\":" + std::to_string(monitorIndex) +
       ",\"mx\":" + std::to_string(g.x) + ",\"my\":" + std::to_string(g.y) +
       ",\"mw\":" + std::to_string(g.width) + ",\"mh\":" + std::to_string(g.height) +
       ",\"w\":" + std::to_string(ww) + ",\"h\":" + std::to_string(wh) + "}");
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer) {
  announceIfReady();
  // FALSE lets GTK's own handling of the event go on; the handlers for input below return TRUE to
  // end it.
  return FALSE;
}

gboolean onState(GtkWidget*, GdkEventWindowState*, gpointer) {
  announceIfReady();
  return FALSE;
}

gboolean onFocus(GtkWidget*, GdkEventFocus* e, gpointer) {
  // Serves both focus signals; e->in tells them apart, and GtkClient::WaitForKeyboard() waits for
  // a true one.
  emit(std::string("{\"ev\":\"focus\",\"in\":") + (e->in ? "true" : "false") + "}");
  return FALSE;
}

gboolean onCrossing(GtkWidget*, GdkEventCrossing* e, gpointer) {
  // Serves both crossing signals, told apart by the event's type.
  emit(std::string("{\"ev\":\"") + (e->type == GDK_ENTER_NOTIFY ? "enter" : "leave") +
       "\",\"x\":" + num(e->x) + ",\"y\":" + num(e->y) + "}");
  return FALSE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer) {
  emit("{\"ev\":\"motion\",\"x\":" + num(e->x) + ",\"y\":" + num(e->y) +
       ",\"state\":" + std::to_string(e->state) + "}");
  return TRUE;
}

gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer) {
  // Double and triple clicks come as extra events after the presses; the
  // plain presses and releases are what the tests count.
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;
  emit(std::string("{\"ev\":\"button\",\"press\":") +
       (e->type == GDK_BUTTON_PRESS ? "true" : "false") +
       ",\"button\":" + std::to_string(e->button) + ",\"x\":" + num(e->x) + ",\"y\":" + num(e->y) +
       ",\"state\":" + std::to_string(e->state) + "}");
  return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  // Stays "smooth" for every direction other than the four steps below; the amount is then in dx
  // and dy.
  const char* dir = "smooth";
  switch (e->direction) {
    case GDK_SCROLL_UP:
      dir = "up";
      break;
    case GDK_SCROLL_DOWN:
      dir = "down";
      break;
    case GDK_SCROLL_LEFT:
      dir = "left";
      break;
    case GDK_SCROLL_RIGHT:
      dir = "right";
      break;
    default:
      break;
  }
  emit(std::string("{\"ev\":\"scroll\",\"dir\":\"") + dir + "\",\"dx\":" + num(e->delta_x) +
       ",\"dy\":" + num(e->delta_y) + ",\"stop\":" + (e->is_stop ? "true" : "false") +
       ",\"x\":" + num(e->x) + ",\"y\":" + num(e->y) + "}");
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer) {
  // Serves press and release. A key that stands for no character, such as Shift, has unicode 0,
  // and a keyval without a name gives an empty name through quoted().
  emit(std::string("{\"ev\":\"key\",\"press\":") + (e->type == GDK_KEY_PRESS ? "true" : "false") +
       ",\"keyval\":" + std::to_string(e->keyval) + ",\"name\":" +
       quoted(gdk_keyval_name(e->keyval)) + ",\"code\":" + std::to_string(e->hardware_keycode) +
       ",\"state\":" + std::to_string(e->state) +
       ",\"unicode\":" + std::to_string(gdk_keyval_to_unicode(e->keyval)) + "}");
  return TRUE;  // nothing else (no key binding) acts on the keys
}

GtkClipboard* clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

GdkAtom pngAtom() {
  // Used both to offer and to request a PNG, so the two sides name the same type.
  return gdk_atom_intern_static_string("image/png");
}

std::string decode(const std::string& b64) {
  gsize n = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &n);
  // Built with the decoded length, not up to a zero byte: PNG data contains zeros. The string is a
  // copy, so GLib's buffer can be freed at once.
  std::string out(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return out;
}

void emitPaste(const char* kind, const char* data, size_t n, bool any) {
  // Nothing and empty content must stay distinct: the first sends null, the second an empty Base64
  // string.
  if (!any) {
    emit(std::string("{\"ev\":\"paste\",\"kind\":\"") + kind + "\",\"data\":null}");
    return;
  }
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data), n);
  emit(std::string("{\"ev\":\"paste\",\"kind\":\"") + kind + "\",\"data\":\"" + b64 + "\"}");
  g_free(b64);
}

void onText(GtkClipboard*, const gchar* text, gpointer) {
  // text is null when the clipboard had no text to give. It belongs to GTK and is not freed here.
  emitPaste("text", text, text ? std::char_traits<char>::length(text) : 0, text != nullptr);
}

void onPng(GtkClipboard*, GtkSelectionData* sel, gpointer) {
  // A negative length means the request failed, while 0 is empty content that did arrive. The test
  // for len > 0 keeps -1 from turning into a huge size_t.
  const gint len = sel ? gtk_selection_data_get_length(sel) : -1;
  const auto* bytes =
      sel ? reinterpret_cast<const char*>(gtk_selection_data_get_data(sel)) : nullptr;
  emitPaste("png", bytes, len > 0 ? static_cast<size_t>(len) : 0, len >= 0);
}

void onTargets(GtkClipboard*, GdkAtom* atoms, gint n, gpointer) {
  // A count of zero or less leaves the loop unentered, so a failed request is reported as an empty
  // list.
  std::string list;
  for (gint i = 0; i < n; ++i) {
    // gdk_atom_name returns a new string that the caller frees; quoted() has copied it by then.
    gchar* name = gdk_atom_name(atoms[i]);
    list += (i ? "," : "") + quoted(name);
    g_free(name);
  }
  emit("{\"ev\":\"targets\",\"list\":[" + list + "]}");
}

void getPng(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  // Runs whenever a program asks for the image, possibly long after the copy command, so the
  // string must live as long as the offer. GTK copies the bytes; 8 is the unit size in bits.
  const auto* png = static_cast<const std::string*>(data);
  gtk_selection_data_set(sel, pngAtom(), 8, reinterpret_cast<const guchar*>(png->data()),
                         static_cast<gint>(png->size()));
}

// An owner that never answers: the application hangs while asked.
void getStalled(GtkClipboard*, GtkSelectionData*, guint, gpointer) {
  // Sleeps on the thread of the GTK main loop, so for this minute no event is reported and no
  // command is read. It then returns without setting any data.
  g_usleep(60 * G_USEC_PER_SEC);
}

void clearPng(GtkClipboard*, gpointer data) {
  // GTK calls this when the offer is replaced or cleared, which ends the life of the string
  // allocated for copy-png.
  delete static_cast<std::string*>(data);
}

void command(const std::string& line) {
  // Splits at the first space: "copy-text aGk=" gives the verb copy-text and the argument aGk=,
  // which decodes to "hi". Without a space, npos makes the whole line the verb. An unknown verb is
  // ignored without a reply.
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "copy-text") {
    const std::string text = decode(arg);
    // GTK makes its own copy, so text may go out of scope. The call returns no result, hence the
    // fixed "ok":true.
    gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
    emit("{\"ev\":\"copied\",\"ok\":true}");
  } else if (verb == "copy-png") {
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
    // Ownership passes to GTK with a successful call and ends in clearPng.
    auto* owned = new std::string(decode(arg));
    const bool ok = gtk_clipboard_set_with_data(clipboard(), kTargets, 1, getPng, clearPng, owned);
    // After a failure GTK does not call clearPng, so the string is freed here.
    if (!ok) delete owned;
    emit(std::string("{\"ev\":\"copied\",\"ok\":") + (ok ? "true" : "false") + "}");
  } else if (verb == "copy-stall") {
    // Programs ask for text under different names; both of these lead to the callback that hangs.
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("UTF8_STRING"), 0, 0}};
    const bool ok =
        gtk_clipboard_set_with_data(clipboard(), kTargets, 2, getStalled, nullptr, nullptr);
    emit(std::string("{\"ev\":\"copied\",\"ok\":") + (ok ? "true" : "false") + "}");
  } else if (verb == "paste-text") {
    // The three requests only start here: the reply is printed by the callback once the main loop
    // has the answer, so other reports can come in between.
    gtk_clipboard_request_text(clipboard(), onText, nullptr);
  } else if (verb == "paste-png") {
    gtk_clipboard_request_contents(clipboard(), pngAtom(), onPng, nullptr);
  } else if (verb == "targets") {
    gtk_clipboard_request_targets(clipboard(), onTargets, nullptr);
  } else if (verb == "quit") {
    gtk_main_quit();
  }
}

gboolean onStdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  // Stays AGAIN when only a hang-up or an error woke the watch; nothing is read then, and cond
  // alone ends the program below.
  GIOStatus st = G_IO_STATUS_AGAIN;
  if (cond & G_IO_IN) st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  if (line) {
    // The line still carries its terminator, which has to go before the verb is compared.
    std::string s(line, len);
    g_free(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    command(s);
  }
  // Checked after the command has run, so a line that arrives together with the hang-up is still
  // carried out.
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR || (cond & (G_IO_HUP | G_IO_ERR))) {
    gtk_main_quit();  // the test went away
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) monitorIndex = std::atoi(argv[1]);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !gdk_display_get_monitor(display, monitorIndex)) {
    std::fprintf(stderr, "no display or no monitor %d\n", monitorIndex);
    return 2;
  }

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qel gtk client");
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                    GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                    GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                    GDK_STRUCTURE_MASK | GDK_ENTER_NOTIFY_MASK |
                                    GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onState), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocus), nullptr);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(onCrossing), nullptr);
  g_signal_connect(window, "leave-notify-event", G_CALLBACK(onCrossing), nullptr);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(onMotion), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(onButton), nullptr);
  g_signal_connect(window, "button-release-event", G_CALLBACK(onButton), nullptr);
  g_signal_connect(window, "scroll-event", G_CALLBACK(onScroll), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GdkScreen* screen = gdk_display_get_default_screen(display);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), screen, monitorIndex);
  gtk_widget_show_all(window);

  // The size GDK reports can lag the configure event that changed it, and
  // no later event need come: look again until the window is ready.
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        announceIfReady();
        return announced ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
