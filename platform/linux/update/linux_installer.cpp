#include "platform/linux/update/linux_installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/update/install_folder.h"
#include "platform/linux/update/unpack.h"
#include "shell/host_config.h"
#include "shell/log.h"

namespace qel::linux_update {
namespace {

namespace fs = std::filesystem;

// Waits for the host to end, swaps with roll-back, starts whichever version
// is in place and cleans up. Sibling renames are atomic, so "$OLD.old"
// exists exactly when the first move happened; a second move that fails
// (for example a copy across file systems that ran out of space) leaves a
// partial "$OLD", which is removed before the old folder comes back.
constexpr const char* kSwapScript = R"sh(cd /
while kill -0 "$PID" 2>/dev/null; do sleep 0.2; done
rm -rf "$OLD.old"
if mv "$OLD" "$OLD.old" && mv "$NEW" "$OLD"; then
  rm -rf "$OLD.old"
elif [ -e "$OLD.old" ]; then
  rm -rf "$OLD"
  mv "$OLD.old" "$OLD" 2>/dev/null
fi
"$OLD/temrik-lite" </dev/null >/dev/null 2>&1 &
rm -rf "$TMP"
)sh";

// In the script's process before it runs: a session of its own, so that the
// end of the host (and of its terminal or desktop session) does not take it
// along.
void newSession(gpointer) {
  ::setsid();
}

Result<void> probeWritable(const std::string& folder) {
  const std::string probe = folder + "/.qel-update-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("uygulamanın bulunduğu klasöre yazılamıyor");
  ::close(fd);
  ::unlink(probe.c_str());
  return ok();
}

Result<std::string> makeTempFolder() {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "qel-update-XXXXXX").string();
  if (ec) return fail(ec.message());
  if (!::mkdtemp(tmpl.data())) return fail(std::string("geçici klasör: ") + std::strerror(errno));
  return tmpl;
}

std::vector<std::string> swapEnvironment(const std::string& oldDir, const std::string& newDir,
                                         const std::string& tmp) {
  std::vector<std::string> env;
  const std::set<std::string> ours = {"PID", "OLD", "NEW", "TMP"};
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    if (!ours.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  env.push_back("PID=" + std::to_string(::getpid()));
  env.push_back("OLD=" + oldDir);
  env.push_back("NEW=" + newDir);
  env.push_back("TMP=" + tmp);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The installed folder's host configuration (the team's server and key)
// replaces whatever the update brings, so that an update never points a
// host somewhere else; without one, the update's own is used.
Result<void> keepConfig(const std::string& installed, const std::string& fresh) {
  const fs::path from = fs::path(installed) / kHostConfigName;
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return ok();
  fs::copy_file(from, fs::path(fresh) / kHostConfigName, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("ayar dosyası yeni sürüme taşınamadı: " + ec.message());
  return ok();
}

}  // namespace

LinuxInstaller::LinuxInstaller(std::string programPath) : program_(std::move(programPath)) {}

std::string LinuxInstaller::runningProgramPath() {
  return runningProgram();
}

std::string LinuxInstaller::PackageManaged() const {
  if (!installFolderOf(program_).empty()) return {};
  return program_.starts_with("/usr/") ? program_ : std::string();
}

Result<void> LinuxInstaller::applyUpdate(update::Cancellation& cancel, const UpdateInfo& info,
                                         const update::Progress& progress,
                                         const std::function<void()>& quit) {
  const std::string folder = installFolderOf(program_);
  if (folder.empty()) return fail("kurulum klasörü bulunamadı");
  if (auto w = probeWritable(fs::path(folder).parent_path().string()); !w) return w;
  auto tmp = makeTempFolder();
  if (!tmp) return std::unexpected(tmp.error());
  // From here on a failure leaves the temporary folder behind, with what was
  // downloaded, for a look at what went wrong.
  const std::string archive = *tmp + "/update.zip";
  if (auto d = update::download(cancel, info, archive, progress); !d) return d;
  const std::string unpacked = *tmp + "/x";
  if (auto u = unpackZip(archive, unpacked); !u) return u;
  auto fresh = newInstallFolder(unpacked);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto k = keepConfig(folder, *fresh); !k) return k;

  std::vector<std::string> argv = {"/bin/sh", "-c", kSwapScript};
  std::vector<std::string> env = swapEnvironment(folder, *fresh, *tmp);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through an intermediate
  // process, so it is nobody's child to wait for.
  if (!g_spawn_async("/", argp.data(), envp.data(), G_SPAWN_DEFAULT, &newSession, nullptr, nullptr,
                     &err)) {
    std::string msg = err ? err->message : "başlatılamadı";
    if (err) g_error_free(err);
    return fail(msg);
  }
  quit();
  return ok();
}

void LinuxInstaller::openURL(const std::string& url) {
  std::vector<std::string> argv = {"xdg-open", url};
  auto argp = pointers(argv);
  if (g_spawn_async(nullptr, argp.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr))
    return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    logf("adres açılamadı: %s: %s", url.c_str(), err ? err->message : "");
    if (err) g_error_free(err);
  }
}

}  // namespace qel::linux_update
