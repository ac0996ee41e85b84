#pragma once

// The self-contained installation folder: what the ZIP holds at its top
// level, what the update service serves, and what the updater replaces whole.
//
//   temrik-lite/                     any name; the ZIP's one top-level folder
//     temrik-lite                    the program
//     qel-install                    this file marks the folder as one
//     temrik-lite.png                the icon
//     temrik-lite.1                  the manual page
//     host.conf                      the team's server and key (optional;
//                                    an update keeps the installed one)
//
// packaging/CMakeLists.txt installs it (the "folder" component, the ZIP).
//
// The running installation is the folder that holds the running program
// (its path with links resolved) when that folder also holds the marker. A
// program installed by a package manager (/usr/bin) has no marker beside it.

#include <string>

namespace qel::linux_update {

inline constexpr const char* kProgramName = "temrik-lite";
inline constexpr const char* kFolderMarker = "qel-install";

// The running program's path with every link resolved (/proc/self/exe);
// empty when the system does not say.
std::string runningProgram();

// Whether dir is an installation folder: it holds the program and the marker.
bool isInstallFolder(const std::string& dir);

// The installation folder of a program path, or empty when the program does
// not run from one (a build tree, a package manager's /usr/bin).
std::string installFolderOf(const std::string& programPath);

}  // namespace qel::linux_update
