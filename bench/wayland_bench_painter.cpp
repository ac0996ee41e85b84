// A window over the whole screen with a square that moves 30 times a
// second: the same changing picture for the X11 and the Wayland route
// (GDK_BACKEND says which). Runs until killed.
#include <gtk/gtk.h>

#include <cmath>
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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GdkRectangle geo{0, 0, 1920, 1080};
  GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!mon) mon = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (mon) gdk_monitor_get_geometry(mon, &geo);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), geo.width, geo.height);
  gtk_window_move(GTK_WINDOW(win), geo.x, geo.y);
  if (getenv("QEL_FULLSCREEN")) gtk_window_fullscreen(GTK_WINDOW(win));
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(win), area);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  g_timeout_add(33, step, area);
  gtk_main();
  return 0;
}
