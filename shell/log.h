#pragma once

#include <functional>
#include <string>

namespace qel {

// Opens the log: "Temrik-Lite.log" in logDir(), rotated to ".1" at start when
// larger than 1 MiB, created 0600, never through a symbolic link. Writes the
// banner. When the file cannot be opened the log stays on standard error.
// Called once, first thing in the main sequence.
void setupLog();

// The log directory: $TMPDIR when non-empty; otherwise a per-user state
// directory ($XDG_STATE_HOME, else ~/.local/state, + "Temrik Lite"), since
// "/tmp" is shared by every user; "/tmp" only when there is no home either.
std::string logDir();

// Same as setupLog() with an explicit directory; returns false when the file
// could not be opened. Closes any file opened before.
[[nodiscard]] bool setupLogIn(const std::string& dir);

// Writes one line: "YYYY/MM/DD hh:mm:ss " + message, to standard error and
// then to the file, whole, under the logger's own lock. Any thread.
void logLine(const std::string& message);

// printf-style formatting of one log line.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests observe log lines through this hook (the message without the time
// stamp). Called under the logger's lock: the hook must not log. Empty
// function removes it.
void setLogHook(std::function<void(const std::string&)> hook);

}  // namespace qel
