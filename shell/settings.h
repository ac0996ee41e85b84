#pragma once

#include <string>

#include "shell/error.h"

namespace qel {

// The persisted device identity, "settings.json" in the settings directory:
//   {
//     "deviceId": "123456789",
//     "deviceSecret": "<64 hex digits>"
//   }
// (two-space indent, "deviceId" first, no newline after the brace, 0600).
struct Settings {
  std::string deviceId;      // empty until the server assigns one
  std::string deviceSecret;  // 64 hex digits when made here; >= 32 chars kept

  // Writes the file at the process-wide settings path, replacing it. Any
  // failure is silent: the values in memory are used for the run. Any thread;
  // saves never interleave.
  void save() const;
};

// A text member of the settings file besides the identity (the desktop
// portal's restore token), read or replaced on its own; the identity's
// saves keep it. Empty when missing; a failed write is silent. Any thread.
std::string loadSettingsValue(const std::string& key);
void saveSettingsValue(const std::string& key, const std::string& value);

// Remembers the command line for argValue(). Called by loadSettings.
void setProcessArgs(int argc, char** argv);

// The remainder of the first argument after the program name that begins
// with prefix, with leading and trailing double quotes stripped; empty when
// none matches.
std::string argValue(const std::string& prefix);

// Chooses the settings directory (XDG config dir + "Temrik Lite", or
// "--settings-dir=" naming a directory that already holds settings.json, or a
// fresh "multi-XXXXXXXX" subdirectory when QEL_MULTI is set), creates it 0700,
// reads the identity and makes a new secret when the stored one is short.
// An error only when the random source fails, since a secret or folder name
// made without it would be predictable; the host must not run then.
// Main thread, once, before any other task exists.
Result<Settings> loadSettings(int argc, char** argv);

// The settings file path chosen by loadSettings.
std::string settingsPath();

// "elevate-handoff.json" beside the settings file.
std::string handoffPath();

// Reads and deletes the handoff file; returns its password while "until"
// (ms since the epoch) has not passed, else empty.
std::string takeHandoff();

}  // namespace qel
