/*
 * Gives the bus name, object path and interfaces of three compositor services as one shared set of
 * strings. A service's bus name and its main interface have the same text but are separate
 * arguments of a D-Bus call.
 */
#pragma once

// The compositor's D-Bus names, paths and interfaces.
namespace qel::wayland {

inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kRemoteDesktopIface = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteSessionIface = "org.gnome.Mutter.RemoteDesktop.Session";

inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kScreenCastIface = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kCastSessionIface = "org.gnome.Mutter.ScreenCast.Session";
// Has no path constant beside it: a stream's object path comes from RecordMonitor's reply at run
// time.
inline constexpr const char* kCastStreamIface = "org.gnome.Mutter.ScreenCast.Stream";

inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* kDisplayConfigIface = "org.gnome.Mutter.DisplayConfig";

}  // namespace qel::wayland
