#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

// One file transfer as reported to the window. "path" and "error" are left
// out of the JSON form when empty.
struct Transfer {
  uint32_t id = 0;  // chosen by the sending side
  std::string dir;  // "in" or "out"
  std::string name;
  int64_t size = 0;
  int64_t done = 0;
  std::string state;  // "active", "done", "error", "cancelled"
  std::string path;
  std::string error;
};

inline void to_json(nlohmann::json& j, const Transfer& t) {
  j = nlohmann::json{{"id", t.id},     {"dir", t.dir},   {"name", t.name},
                     {"size", t.size}, {"done", t.done}, {"state", t.state}};
  if (!t.path.empty()) j["path"] = t.path;
  if (!t.error.empty()) j["error"] = t.error;
}

// A found update. Only "version" and "size" are ever serialised (for the
// window); the address and digest stay inside the host.
struct UpdateInfo {
  std::string version;
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

inline void to_json(nlohmann::json& j, const UpdateInfo& u) {
  j = nlohmann::json{{"version", u.version}, {"size", u.size}};
}

// Every subsystem reports to the user through this interface. All operations
// may be called from any thread; the implementation hops to the UI thread.
class UI {
 public:
  virtual ~UI() = default;

  // Local input locked (on) or released; by is "user" when the local user
  // took control back, else empty.
  virtual void Block(bool on, const std::string& by) = 0;
  virtual void Chat(const std::string& from, const std::string& text, bool me) = 0;
  // Ends the window's event loop (after an update has been staged).
  virtual void Quit() = 0;
  virtual void SessionEnded(const std::string& reason) = 0;
  virtual void SessionStarted(const std::string& peer) = 0;
  // A notice for the person during a session, kind "warn" or "err" (what
  // the desktop's permission dialog asks of them); an empty text removes it.
  virtual void SessionNote(const std::string& kind, const std::string& text) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual void SetPassword(const std::string& pass) = 0;
  // kind is "ok", "warn" or "err".
  virtual void SetStatus(const std::string& kind, const std::string& text) = 0;
  virtual void Transfer(qel::Transfer t) = 0;
  virtual void UpdateAvailable(const UpdateInfo& info) = 0;
  // pct 0..100 while downloading; -1 with a non-empty error on stop/failure.
  virtual void UpdateProgress(int pct, const std::string& error) = 0;
};

}  // namespace qel
