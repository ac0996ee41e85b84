// The real host, run from an installation folder under a private X server,
// against the local signaling server serving a signed release at "/indir/":
// it announces and installs the release by itself (no session runs), quits,
// and the program of the new folder starts in the same place. With one
// flipped byte in the manifest nothing is offered.

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/update/install_folder.h"
#include "server/signal_server.h"
#include "shell/util.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/support/zip_writer.h"
#include "tools/release.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits, through inotify on the folders involved, until pred holds.
template <typename Pred>
bool waitUntil(const std::vector<std::string>& dirs, Pred pred, std::chrono::milliseconds limit) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& d : dirs)
    inotify_add_watch(fd, d.c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ok = pred();
  }
  ::close(fd);
  return ok;
}

std::string sha256File(const std::string& path) {
  const std::string data = test::slurp(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

class HostUpdateTest : public ::testing::Test {
 protected:
  HostUpdateTest()
      : apps_(dir_.file("apps")),
        inst_(apps_ + "/temrik-lite"),
        indir_(dir_.file("indir")),
        tmp_(dir_.file("tmp")),
        marker_(dir_.file("marker")) {
    for (const auto& d : {inst_, indir_, tmp_, dir_.file("home")}) fs::create_directories(d);
    fs::copy_file(QEL_HOST_BIN, inst_ + "/temrik-lite");
    std::ofstream(inst_ + "/qel-install") << "Temrik Lite\n";
    std::ofstream(marker_).close();
    pem_ = *release::newPrivateKeyPem();
    server::ServerConfig c;
    c.indirDir = indir_;
    if (auto s = SignalServer::Start(c)) server_ = std::move(*s);
  }
  ~HostUpdateTest() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      test::ReleaseGroup(pid_);
    }
  }

  // Publishes version 1.5.10, whose folder holds the stand-in program that
  // only writes "next" to the marker; flip changes one byte of the manifest
  // after signing.
  void Publish(bool flip) {
    const std::string zip = indir_ + "/temrik-lite-1.5.10.zip";
    ASSERT_TRUE(test::writeZip(
        zip, {test::zipFolder("temrik-lite/"),
              test::zipFile("temrik-lite/temrik-lite", test::slurp(QEL_UPDATE_TEST_APP), 0755),
              test::zipFile("temrik-lite/qel-install", "Temrik Lite\n"),
              test::zipFile("temrik-lite/version", "next\n")}));
    const auto size = static_cast<int64_t>(fs::file_size(zip));
    std::string m =
        release::manifestText("1.5.10", "linux", "temrik-lite-1.5.10.zip", sha256File(zip), size);
    const std::string sig = *release::signBase64(pem_, m);
    if (flip) m[m.find("1.5.10")] = '2';
    std::ofstream(indir_ + "/versions.json") << m;
    std::ofstream(indir_ + "/versions.json.sig") << sig << "\n";
  }

  void StartHost(const std::string& display) {
    std::vector<std::string> env = {
        "DISPLAY=" + display,
        "HOME=" + dir_.file("home"),
        "XDG_CONFIG_HOME=" + dir_.file("home/.config"),
        "XDG_RUNTIME_DIR=" + dir_.file("home"),
        "TMPDIR=" + tmp_,
        "PATH=/usr/bin:/bin",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "QEL_SERVER=" + server_->url(),
        "QEL_UPDATE_KEY=" + *release::publicKeyBase64(pem_),
        "QEL_TEST_MARKER=" + marker_,
    };
    // The host's own leak report at exit would only repeat the desktop
    // libraries' known leaks, which the test programs suppress.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = inst_ + "/temrik-lite";
    const bool fromMain = test::OnMainThread();
    pid_ = ::fork();
    if (pid_ == 0) {
      test::BecomeGuardedChild(fromMain);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    test::GuardGroup(pid_);
  }

  // Waits for the host to end by itself and reaps it at once (the swap
  // script waits for its process to be gone).
  bool WaitHostEnded(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    ::close(fd);
    if (!ended) return false;
    ::waitpid(pid_, nullptr, 0);
    test::ReleaseGroup(pid_);
    pid_ = -1;
    return true;
  }

  std::string Log() { return test::slurp(tmp_ + "/Temrik-Lite.log"); }

  test::TempDir dir_;
  const std::string apps_, inst_, indir_, tmp_, marker_;
  std::string pem_;
  std::unique_ptr<SignalServer> server_;
  pid_t pid_ = -1;
};

TEST_F(HostUpdateTest, InstallsASignedReleaseAndTheNewVersionStartsInTheSameFolder) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  ASSERT_TRUE(server_);
  Publish(/*flip=*/false);
  StartHost(x.display());
  ASSERT_TRUE(WaitHostEnded(120s)) << Log();
  EXPECT_NE(Log().find("güncelleme başlıyor: 1.5.10 (otomatik=true)"), std::string::npos) << Log();
  // The new folder's program ran from the old folder's place, and the
  // temporary folder is gone (only the log stays there).
  ASSERT_TRUE(waitUntil(
      {dir_.path(), tmp_},
      [&] {
        return test::slurp(marker_) == "next\n" &&
               std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()) == 1;
      },
      60s))
      << test::slurp(marker_);
  EXPECT_EQ(test::slurp(inst_ + "/version"), "next\n");
  EXPECT_FALSE(fs::exists(inst_ + ".old"));
}

TEST_F(HostUpdateTest, OneFlippedByteInTheManifestOffersNothing) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  ASSERT_TRUE(server_);
  Publish(/*flip=*/true);
  StartHost(x.display());
  ASSERT_TRUE(waitUntil(
      {tmp_},
      [&] {
        return Log().find("güncelleme denetimi: versions.json imzası doğrulanamadı") !=
               std::string::npos;
      },
      120s))
      << Log();
  EXPECT_FALSE(WaitHostEnded(1s));  // still running: nothing was installed
  EXPECT_EQ(Log().find("güncelleme başlıyor"), std::string::npos);
  EXPECT_EQ(test::slurp(marker_), "");
}

}  // namespace
}  // namespace qel
