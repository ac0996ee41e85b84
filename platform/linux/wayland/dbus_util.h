#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "shell/error.h"

namespace qel::wayland {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
// An owned reference to a GVariant.
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A method call that waits up to `timeoutMs` for the reply. `args` may be
// floating (it is consumed); `replyType` null accepts any reply. The error
// names the method and says what the bus said. Any thread.
Result<Variant> callSync(GDBusConnection* bus, const char* dest, const std::string& path,
                         const char* iface, const char* method, GVariant* args,
                         const char* replyType, int timeoutMs);

// A property's value (org.freedesktop.DBus.Properties.Get), unboxed.
Result<Variant> getProperty(GDBusConnection* bus, const char* dest, const std::string& path,
                            const char* iface, const char* name, int timeoutMs);

// Whether a bus name has an owner.
bool nameHasOwner(GDBusConnection* bus, const char* name, int timeoutMs);

// A new private connection to the session bus ($DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus; never one started for the purpose), which
// does not end the process when it closes. Signals subscribed on it
// are dispatched on the context that was the thread-default when they were
// subscribed.
Result<GDBusConnection*> connectSessionBus();

}  // namespace qel::wayland
