/*
 * Blocking D-Bus helpers that turn GLib's replies and errors into Result values. callSync carries
 * the traffic: getProperty and nameHasOwner are calls to standard bus interfaces made through it.
 * connectSessionBus opens the connection such calls can run on, and both it and callSync word
 * their failures through takeError, which also frees the GError.
 */
#include "platform/linux/wayland/dbus_util.h"

namespace qel::wayland {

namespace {

std::string takeError(GError* err) {
  if (!err) return "bilinmeyen hata";
  // "GDBus.Error:<name>: text" becomes "<name>: text".
  gchar* remote = g_dbus_error_get_remote_error(err);
  // The name is fetched first because stripping removes it from the message. A local error such as
  // a timeout has no remote name and keeps its plain message.
  g_dbus_error_strip_remote_error(err);
  std::string msg = remote ? std::string(remote) + ": " + err->message : err->message;
  g_free(remote);
  g_error_free(err);
  return msg;
}

}  // namespace

Result<Variant> callSync(GDBusConnection* bus, const char* dest, const std::string& path,
                         const char* iface, const char* method, GVariant* args,
                         const char* replyType, int timeoutMs) {
  GError* err = nullptr;
  // A reply of another type than replyType also comes back as an error, so callers may unpack it
  // without checking. A service that is not running is not launched.
  GVariant* r = g_dbus_connection_call_sync(
      bus, dest, path.c_str(), iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
  if (!r) return fail(std::string(method) + " başarısız: " + takeError(err));
  return Variant(r);
}

Result<Variant> getProperty(GDBusConnection* bus, const char* dest, const std::string& path,
                            const char* iface, const char* name, int timeoutMs) {
  Result<Variant> r = callSync(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", iface, name), "(v)", timeoutMs);
  if (!r) return r;
  GVariant* inner = nullptr;
  // Unpacking "v" takes a new reference, so the value outlives the reply freed with r.
  g_variant_get(r->get(), "(v)", &inner);
  return Variant(inner);
}

bool nameHasOwner(GDBusConnection* bus, const char* name, int timeoutMs) {
  Result<Variant> r =
      callSync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "NameHasOwner", g_variant_new("(s)", name), "(b)", timeoutMs);
  // A failed or timed-out call reads the same as a name without an owner.
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r->get(), "(b)", &owned);
  return owned;
}

Result<GDBusConnection*> connectSessionBus() {
  GError* err = nullptr;
  // The session's own bus only: GLib's fallback would start a bus of its
  // own through X11 autolaunch when there is none.
  std::string address;
  if (const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else if (const char* rt = g_getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    const std::string socket = std::string(rt) + "/bus";
    // With XDG_RUNTIME_DIR=/run/user/1000 this gives unix:path=/run/user/1000/bus; without the
    // socket the address stays empty and the function fails below.
    if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) address = "unix:path=" + socket;
  }
  if (address.empty()) return fail("oturum veri yolu bulunamadı");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) return fail("oturum veri yoluna bağlanılamadı: " + takeError(err));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace qel::wayland
