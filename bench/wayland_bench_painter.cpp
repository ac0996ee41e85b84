// A window over the whole screen, the same picture for the X11 and the
// Wayland route (GDK_BACKEND says which). Runs until killed.
//
//   wayland_bench_painter            a square that moves 30 times a second
//                                    (QEL_PAINTER_STILL set: at rest)
//   wayland_bench_painter counter CELL CELLS HZ
//                                    full screen; a counter as a row of
//                                    CELLS black and white cells of CELL
//                                    pixels at the top (most significant
//                                    bit first, the last an even-parity
//                                    bit), HZ new values a second; prints
//                                    "<value> <epoch ms>" once each value's
//                                    picture went to the compositor
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

int tick = 0;

gboolean draw(GtkWidget* w, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
  cairo_paint(cr);
  const double x = width / 2.0 + width / 4.0 * std::cos(tick / 15.0);
  const double y = height / 2.0 + height / 4.0 * std::sin(tick / 15.0);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, x, y, 64, 64);
  cairo_fill(cr);
  return TRUE;
}

gboolean step(gpointer area) {
  ++tick;
  gtk_widget_queue_draw(GTK_WIDGET(area));
  return G_SOURCE_CONTINUE;
}

// The counter: its value follows the monotonic clock (value 1 at the
// start, HZ a second), checked on each frame of the window's frame clock,
// so that the pace does not drift with the timer's lateness.
struct Counter {
  int cell = 120, cells = 16, hz = 30;
  gint64 start = 0;
  int value = 0;    // the value drawn
  int printed = 0;  // the last value reported
};
Counter counter;

int valueNow() {
  const gint64 us = g_get_monotonic_time() - counter.start;
  return static_cast<int>((1 + us * counter.hz / 1'000'000) % 0x8000);
}

gboolean drawCounter(GtkWidget* w, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.25);
  cairo_rectangle(cr, 0, counter.cell, width, height - counter.cell);
  cairo_fill(cr);
  int parity = 0;
  for (int i = 0; i < counter.cells; ++i) {
    const int bit = i < counter.cells - 1 ? (counter.value >> (counter.cells - 2 - i)) & 1 : parity;
    parity ^= bit;
    cairo_set_source_rgb(cr, bit, bit, bit);
    cairo_rectangle(cr, counter.cell * i, 0, counter.cell, counter.cell);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean counterTick(GtkWidget* area, GdkFrameClock*, gpointer) {
  const int v = valueNow();
  if (v != counter.value) {
    counter.value = v;
    gtk_widget_queue_draw_area(area, 0, 0, counter.cell * counter.cells, counter.cell);
  }
  return G_SOURCE_CONTINUE;
}

// After GDK's own handler, which committed the painted surface.
void afterPaint(GdkFrameClock*, gpointer) {
  if (counter.value == counter.printed) return;
  counter.printed = counter.value;
  std::printf("%d %.3f\n", counter.value, static_cast<double>(g_get_real_time()) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool counting = argc >= 5 && g_strcmp0(argv[1], "counter") == 0;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GdkRectangle geo{0, 0, 1920, 1080};
  GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!mon) mon = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (mon) gdk_monitor_get_geometry(mon, &geo);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), geo.width, geo.height);
  gtk_window_move(GTK_WINDOW(win), geo.x, geo.y);
  // Only full screen puts the window's corner at the screen's on Wayland.
  if (counting || getenv("QEL_FULLSCREEN")) gtk_window_fullscreen(GTK_WINDOW(win));
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(win), area);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (counting) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    counter.cell = std::atoi(argv[2]);
    counter.cells = std::atoi(argv[3]);
    counter.hz = std::atoi(argv[4]);
    if (counter.cell <= 0 || counter.cells < 2 || counter.cells > 16 || counter.hz <= 0) return 2;
    counter.start = g_get_monotonic_time();
    g_signal_connect(area, "draw", G_CALLBACK(drawCounter), nullptr);
    gtk_widget_add_tick_callback(area, counterTick, nullptr, nullptr);
    gtk_widget_show_all(win);
    g_signal_connect_after(gtk_widget_get_frame_clock(win), "after-paint", G_CALLBACK(afterPaint),
                           nullptr);
  } else {
    g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
    gtk_widget_show_all(win);
    if (!getenv("QEL_PAINTER_STILL")) g_timeout_add(33, step, area);
  }
  gtk_main();
  return 0;
}
