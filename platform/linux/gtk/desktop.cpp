#include "platform/linux/gtk/desktop.h"

#include <exception>
#include <filesystem>
#include <thread>

#include <gio/gio.h>
#include <glib.h>

#include "shell/log.h"
#include "shell/util.h"

namespace qel {

std::string userDownloads() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (xdg && *xdg) return xdg;
  std::string home = env("HOME");
  if (home.empty()) home = g_get_home_dir();
  return home + "/Downloads";
}

std::string downloadDir() {
  std::string dir = userDownloads() + "/Temrik";
  (void)makeDirs(dir, 0755);
  return dir;
}

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so the
  // helper never lingers as a zombie of the host.
  const gboolean ok =
      g_spawn_async(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &err);
  if (!ok) {
    logf("%s başlatılamadı: %s", argv[0].c_str(), err ? err->message : "?");
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

void openFolder(const std::string& path) {
  spawnDetached({"xdg-open", path});
}

GDBusConnection* openSessionBus() {
  // Without an address GIO would try to launch a bus of its own; a desktop
  // with these services always has a session bus.
  const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

namespace {

// Asks the file manager to show the file; false when there is no session
// bus or no file manager answering on it. Blocks up to a few seconds, so it
// runs on a task of its own.
bool showItemsOverBus(const std::string& path) {
  GDBusConnection* bus = openSessionBus();
  if (!bus) return false;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void showInFolder(const std::string& path, BlockingPool& pool) {
  bool posted = pool.TryPost([path] {
    if (showItemsOverBus(path)) return;
    openFolder(std::filesystem::path(path).parent_path().string());
  });
  if (!posted) logf("klasör gösterilemedi: görev kuyruğu dolu");
}

}  // namespace qel
