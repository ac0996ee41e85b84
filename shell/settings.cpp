/*
 * Stores the device identity and other string values in one settings.json. loadSettings runs
 * first: it records the arguments, picks the directory, publishes the file's path and creates a
 * secret when none is usable. Until then the path is empty, so saves do nothing and loads return
 * an empty string. Later reads and writes go through that path under one mutex, and each write
 * merges into what the file already holds. The one-time handoff file lives in the same directory.
 */
#include "shell/settings.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include "shell/util.h"
#include "shell/version.h"

namespace qel {
namespace {

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by settingsMu(); written by loadSettings before other tasks exist.
std::string& pathRef() {
  static std::string path;
  return path;
}

// Not covered by settingsMu(): setProcessArgs must finish before another thread calls argValue.
std::vector<std::string>& argsRef() {
  static std::vector<std::string> args;
  return args;
}

// Returns a copy made under the lock. Code already holding the mutex must use pathRef() directly,
// since std::mutex is not recursive.
std::string currentSettingsPath() {
  std::lock_guard lock(settingsMu());
  return pathRef();
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

bool fileExists(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

// "/a/b.json" gives "/a"; a path with no slash, including the empty one before loading, gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The user's configuration directory, empty when it cannot be determined.
std::string configBase() {
  std::string xdg = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as it would depend on the working directory.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return {};
  return home + "/.config";
}

// The file's members as they are, an empty object when it cannot be read.
nlohmann::ordered_json readMembers(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return nlohmann::ordered_json::object();
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as an empty one.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::ordered_json::object();
}

std::string serialize(const Settings& s, const nlohmann::ordered_json& old) {
  nlohmann::ordered_json j;
  j["deviceId"] = s.deviceId;
  j["deviceSecret"] = s.deviceSecret;
  // What other parts of the host keep here stays.
  for (auto it = old.begin(); it != old.end(); ++it)
    if (it.key() != "deviceId" && it.key() != "deviceSecret") j[it.key()] = it.value();
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Replaces the file through a synced temporary in the same directory, so a
// crash or a full disk never leaves a half-written identity behind; the
// identity is private to the user from its first byte.
void writeFileAtomically(const std::string& path, const std::string& content) {
  GError* err = nullptr;
  if (!g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_DURABLE),
                                0600, &err)) {
    g_clear_error(&err);  // settings housekeeping fails silently
  }
}

}  // namespace

void setProcessArgs(int argc, char** argv) {
  auto& args = argsRef();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

// The first argument with the prefix wins, even if its value is empty. Only quotes at the ends are
// stripped: --settings-dir="/x" gives /x.
std::string argValue(const std::string& prefix) {
  for (const auto& a : argsRef()) {
    if (a.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = a.substr(prefix.size());
    size_t b = rest.find_first_not_of('"');
    if (b == std::string::npos) return {};
    size_t e = rest.find_last_not_of('"');
    return rest.substr(b, e - b + 1);
  }
  return {};
}

void Settings::save() const {
  std::lock_guard lock(settingsMu());
  if (pathRef().empty()) return;
  // Reading, merging and writing happen under one lock, so two savers in this process cannot drop
  // each other's keys.
  writeFileAtomically(pathRef(), serialize(*this, readMembers(pathRef())));
}

std::string loadSettingsValue(const std::string& key) {
  std::lock_guard lock(settingsMu());
  if (pathRef().empty()) return {};
  auto j = readMembers(pathRef());
  auto it = j.find(key);
  // A value that is not a string reads the same as a missing one.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void saveSettingsValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(settingsMu());
  if (pathRef().empty()) return;
  auto j = readMembers(pathRef());
  j[key] = value;
  writeFileAtomically(pathRef(),
                      j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<Settings> loadSettings(int argc, char** argv) {
  setProcessArgs(argc, argv);

  std::string base = configBase();
  if (base.empty()) {
    base = env("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  std::string dir = base + "/" + kProductName;

  std::string over = argValue("--settings-dir=");
  // The override counts only when that directory already has a settings.json; otherwise the
  // default stays.
  if (!over.empty() && fileExists(over + "/settings.json")) dir = over;

  // Each such start gets its own randomly named subdirectory, and with it a fresh identity.
  if (!env("QEL_MULTI").empty()) {
    auto suffix = randomHex(4);
    if (!suffix) return std::unexpected(suffix.error());
    dir += "/multi-" + *suffix;
  }

  (void)makeDirs(dir, 0700);
  {
    // Must come before s.save() below, which returns silently while the path is empty.
    std::lock_guard lock(settingsMu());
    pathRef() = dir + "/settings.json";
  }

  Settings s;
  std::string text;
  if (readFile(dir + "/settings.json", text)) {
    auto j = parseJSON(text);
    if (j && j->is_object()) {
      s.deviceId = str(*j, "deviceId");
      s.deviceSecret = str(*j, "deviceSecret");
    }
  }
  // Covers a missing file, broken JSON and a short secret alike: 31 characters are replaced, 32
  // are kept. A deviceId that was read stays. If the save fails, the new secret lasts only for
  // this run.
  if (s.deviceSecret.size() < 32) {
    auto secret = randomHex(32);
    if (!secret)
      return std::unexpected(Error("cihaz anahtarı oluşturulamadı: " + secret.error().msg));
    s.deviceSecret = std::move(*secret);
    s.save();
  }
  return s;
}

std::string settingsPath() {
  return currentSettingsPath();
}

std::string handoffPath() {
  return dirOf(currentSettingsPath()) + "/elevate-handoff.json";
}

// Returns the password from the handoff file, or an empty string when the file is absent,
// malformed or expired. Removal comes before the checks, so a rejected handoff is not left for a
// later call either.
std::string takeHandoff() {
  std::string path = handoffPath();
  std::string text;
  if (!readFile(path, text)) return {};
  (void)g_remove(path.c_str());
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("until");
  if (it == j->end() || !it->is_number()) return {};
  // Whole milliseconds; compared exactly so "until == now" is still valid.
  int64_t until =
      it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  if (until < unixMillis()) return {};
  return str(*j, "password");
}

}  // namespace qel
