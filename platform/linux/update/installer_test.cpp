// The installation for real, in a temporary folder: a stand-in program in a
// self-contained folder updates itself from an archive served by the local
// signaling server's "/indir/", and the swap script replaces the folder after
// the program ends and starts what is then in place.

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/update/install_folder.h"
#include "platform/linux/update/linux_installer.h"
#include "platform/linux/update/unpack.h"
#include "server/signal_server.h"
#include "shell/util.h"
#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"
#include "tools/release.h"

namespace qel::linux_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::writeZip;
using test::zipFile;
using test::zipFolder;
using test::zipSymlink;
using Entry = test::ZipEntry;

// The entries of an installation folder named `top` whose stand-in program
// reports `version`.
std::vector<Entry> installEntries(const std::string& top, const std::string& version) {
  // The program is the same binary in every set of entries, so the version file alone tells one
  // installation from another.
  return {zipFolder(top + "/"),
          zipFile(top + "/" + kProgramName, test::slurp(QEL_UPDATE_TEST_APP), 0755),
          zipFile(top + "/" + kFolderMarker, "Temrik Lite\n"),
          zipFile(top + "/version", version + "\n")};
}

// Hashes the file as it lies on disk, so the archive must be complete before this is called.
// SHA-256 sets len to 32, and only that part of the larger buffer becomes text.
std::string sha256File(const std::string& path) {
  const std::string data = test::slurp(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

// Waits, through inotify on the folders involved, until pred holds.
template <typename Pred>
bool waitUntil(const std::vector<std::string>& dirs, Pred pred, std::chrono::milliseconds limit) {
  // Non-blocking, so that the draining read below ends when the queue is empty instead of hanging.
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watches come before the first check: a change made between that check and poll is then
  // already queued and wakes it.
  for (const auto& d : dirs)
    inotify_add_watch(
        fd, d.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The deadline can pass between the loop's test and this line. A result of -3 would make poll
    // wait without limit, so at least 1 ms is passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    char buf[4096];
    // What the events say does not matter. They are emptied out so that the next poll sleeps until
    // something new happens.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    // Checked after a timeout as well, so a change that no watch reported still counts at the
    // deadline.
    ok = pred();
  }
  ::close(fd);
  return ok;
}

// Sets up an installed version "1" and a server offering the archives in indir_. A test writes its
// archive there, calls RunUpdate(), which returns once the updating program has ended, and then
// WaitRelaunched(), since the swap goes on after that. Only then are the folder and the marker
// file final.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : tmp_(dir_.file("tmp")),
        indir_(dir_.file("indir")),
        apps_(dir_.file("apps")),
        inst_(apps_ + "/temrik-lite"),
        marker_(dir_.file("marker")),
        tmpEnv_("TMPDIR", tmp_.c_str()) {
    fs::create_directories(tmp_);
    fs::create_directories(indir_);
    fs::create_directories(inst_);
    for (const auto& e : installEntries("temrik-lite", "1")) {
      // The folder itself was created above; only its files are written here.
      if (e.type != Entry::kFile) continue;
      std::ofstream(apps_ + "/" + e.name, std::ios::binary) << e.content;
      // A file written through a stream is not executable, and RunUpdate() could not start the
      // program without this.
      fs::permissions(apps_ + "/" + e.name, static_cast<fs::perms>(e.mode));
    }
    std::ofstream(marker_).close();
    server::ServerConfig c;
    c.indirDir = indir_;
    auto s = SignalServer::Start(c);
    // A failed start leaves server_ null, so each test of this fixture asserts it before anything
    // else.
    if (s) server_ = std::move(*s);
  }

  // Runs the installed program, which updates itself from the archive, and
  // returns what it printed; sabotage runs between staging and its end.
  std::string RunUpdate(const std::string& zipName, const std::function<void()>& sabotage = {}) {
    const std::string url = server_->consoleUrl() + "indir/" + zipName;
    // These variables are set before the fork because the program receives them through the
    // environment it inherits.
    test::ScopedEnv m("QEL_TEST_MARKER", marker_.c_str());
    test::ScopedEnv u("QEL_TEST_ARCHIVE_URL", url.c_str());
    const std::string sha = sha256File(indir_ + "/" + zipName);
    test::ScopedEnv s("QEL_TEST_ARCHIVE_SHA", sha.c_str());
    int in[2], out[2];
    // Close-on-exec keeps the program from holding the parent's pipe ends; dup2 clears the flag on
    // its own input and output. The text returned on failure differs from the "staged\n" that the
    // callers expect.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    const std::string program = inst_ + "/" + kProgramName;
    // Must be asked before the fork: in the child the forking thread is the only one, and so the
    // main one.
    const bool fromMain = test::OnMainThread();
    const pid_t pid = ::fork();
    if (pid == 0) {
      test::BecomeGuardedChild(fromMain);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    test::GuardGroup(pid);
    ::close(in[0]);
    ::close(out[1]);
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    char buf[512];
    // The line may arrive in pieces, so reading goes on until its newline. A silence of 60 s or
    // the end of the output stops it too, and the caller then sees the partial text.
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    if (sabotage) sabotage();
    (void)::write(in[1], "\n", 1);
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);  // reaped at once: the script waits for it to be gone
    test::ReleaseGroup(pid);
    return said;
  }

  // Waits until the program started after the swap wrote its line and the
  // script removed the temporary folder.
  bool WaitRelaunched() {
    // Four bytes are two starts of a one-character version, such as "1\n2\n", so versions in these
    // tests must stay one character long. The marker file lies directly in dir_ and the staging
    // folder in tmp_, hence the two watches.
    return waitUntil(
        {dir_.path(), tmp_}, [&] { return test::slurp(marker_).size() == 4 && fs::is_empty(tmp_); },
        60s);
  }

  std::string Installed() { return test::slurp(inst_ + "/version"); }

  // The order of these members matters: the paths are built from dir_, inst_ from apps_, and
  // tmpEnv_ from tmp_. Destruction runs backwards, so the server goes before the folder it serves.
  test::TempDir dir_;
  const std::string tmp_, indir_, apps_, inst_, marker_;
  test::ScopedEnv tmpEnv_;
  std::unique_ptr<SignalServer> server_;
};

TEST_F(InstallTest, SwapsAfterTheProgramEndsAndStartsTheNewOne) {
  ASSERT_TRUE(server_);
  ASSERT_TRUE(writeZip(indir_ + "/t-2.zip", installEntries("temrik-lite", "2")));
  EXPECT_EQ(RunUpdate("t-2.zip"), "staged\n");
  ASSERT_TRUE(WaitRelaunched()) << test::slurp(marker_);
  EXPECT_EQ(test::slurp(marker_), "1\n2\n");  // the old one, then the new one
  EXPECT_EQ(Installed(), "2\n");
  // The archive stores the program with mode 0755; the owner's execute bit has to survive
  // unpacking and the move.
  EXPECT_TRUE(fs::perms::owner_exec ==
              (fs::status(inst_ + "/" + kProgramName).permissions() & fs::perms::owner_exec));
  EXPECT_FALSE(fs::exists(inst_ + ".old"));
}

TEST_F(InstallTest, TheInstalledConfigurationSurvivesTheSwap) {
  ASSERT_TRUE(server_);
  const std::string mine = "[host]\nserver=wss://team.example/ws\n";
  std::ofstream(inst_ + "/host.conf") << mine;
  auto entries = installEntries("temrik-lite", "2");
  // The archive brings a different server, so the final comparison shows which of the two files
  // was kept.
  entries.push_back(zipFile("temrik-lite/host.conf", "[host]\nserver=wss://other.example/ws\n"));
  ASSERT_TRUE(writeZip(indir_ + "/t-2.zip", entries));
  EXPECT_EQ(RunUpdate("t-2.zip"), "staged\n");
  ASSERT_TRUE(WaitRelaunched()) << test::slurp(marker_);
  EXPECT_EQ(Installed(), "2\n");
  EXPECT_EQ(test::slurp(inst_ + "/host.conf"), mine);
}

TEST_F(InstallTest, AFailedSecondMoveRestoresAndRestartsTheOldOne) {
  ASSERT_TRUE(server_);
  ASSERT_TRUE(writeZip(indir_ + "/t-2.zip", installEntries("temrik-lite", "2")));
  // The unpacked folder disappears before the swap: its move fails.
  EXPECT_EQ(RunUpdate("t-2.zip",
                      [&] {
                        // The staging folder's name is not known here, so each entry of tmp_ is
                        // visited; its "x" holds the unpacked archive.
                        for (const auto& d : fs::directory_iterator(tmp_))
                          fs::remove_all(d.path() / "x");
                      }),
            "staged\n");
  ASSERT_TRUE(WaitRelaunched()) << test::slurp(marker_);
  // Version 1 is there twice: once for the run that staged the update, once for the restart after
  // the restore.
  EXPECT_EQ(test::slurp(marker_), "1\n1\n");
  EXPECT_EQ(Installed(), "1\n");
  EXPECT_FALSE(fs::exists(inst_ + ".old"));
}

TEST_F(InstallTest, ALeftoverOldFolderAndTwoCandidates) {
  ASSERT_TRUE(server_);
  // The folder is not empty on purpose: a plain rename onto a non-empty folder fails, so the
  // leftover has to be dealt with first.
  fs::create_directories(inst_ + ".old/stale");  // an interrupted earlier update
  auto entries = installEntries("b-later", "3");
  // "a-first" is stored after "b-later", so taking the first one in archive order would install
  // version 3.
  for (auto& e : installEntries("a-first", "2")) entries.push_back(e);
  ASSERT_TRUE(writeZip(indir_ + "/t-2.zip", entries));
  EXPECT_EQ(RunUpdate("t-2.zip"), "staged\n");
  ASSERT_TRUE(WaitRelaunched()) << test::slurp(marker_);
  EXPECT_EQ(Installed(), "2\n");  // "a-first" sorts first
  EXPECT_FALSE(fs::exists(inst_ + ".old"));
}

TEST_F(InstallTest, RefusesBeforeDownloadingOutsideAnInstallationFolder) {
  ASSERT_TRUE(server_);
  fs::remove(inst_ + "/" + kFolderMarker);
  LinuxInstaller installer(inst_ + "/" + kProgramName);
  update::Cancellation cancel;
  bool quit = false;
  // No none.zip is served, so an attempted download could not succeed. The exact message and the
  // empty tmp_ below show that the refusal came earlier.
  auto r = installer.applyUpdate(cancel, {"2", server_->consoleUrl() + "indir/none.zip", "ab", 1},
                                 {}, [&] { quit = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "kurulum klasörü bulunamadı");
  EXPECT_FALSE(quit);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST(InstallFolder, PackageManagedOnlyOutsideAFolderUnderUsr) {
  test::TempDir dir;
  std::ofstream(dir.file(kProgramName)).close();
  EXPECT_EQ(LinuxInstaller("/usr/bin/temrik-lite").PackageManaged(), "/usr/bin/temrik-lite");
  EXPECT_EQ(LinuxInstaller(dir.file(kProgramName)).PackageManaged(), "");  // a build tree
  std::ofstream(dir.file(kFolderMarker)).close();
  // Adding the marker turns the same folder into an installation. The result has its links
  // resolved, so the comparison needs a temporary path without links.
  EXPECT_EQ(installFolderOf(dir.file(kProgramName)), dir.path());
}

TEST(Unpack, RefusesEntriesThatReachOutside) {
  // The last two cases look harmless as text. "s1/.." reads as the unpack folder itself, but s1
  // points to that folder, so its ".." is the parent. "l/../evil" leaves in the same way.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } const kCases[] = {
      {"dot-dot", {zipFolder("app/"), zipFile("app/../../evil", "x")}},
      {"absolute", {zipFile("/tmp/qel-evil-abs", "x")}},
      {"symlink up", {zipFolder("app/"), zipSymlink("app/l", "../../..")}},
      {"symlink absolute", {zipSymlink("l", "/etc")}},
      {"symlink through a symlink", {zipSymlink("s1", "."), zipSymlink("s2", "s1/..")}},
      {"write through a link", {zipSymlink("l", "."), zipFile("l/../evil", "x")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string zip = dir.file("a.zip");
    ASSERT_TRUE(writeZip(zip, c.entries));
    // Unpacking two levels down keeps an escape visible: "app/../../evil" would land in x/evil,
    // still inside dir, where the walk below finds it.
    auto r = unpackZip(zip, dir.file("x/y"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg.rfind("arşiv açılamadı: ", 0), 0u) << r.error().msg;
    // Nothing beside the archive and the unpack folder, and nothing in it.
    std::vector<std::string> names;
    for (const auto& d : fs::recursive_directory_iterator(dir.path()))
      names.push_back(fs::relative(d.path(), dir.path()).string());
    // The archive alone may remain, so a refused archive must not leave even an empty "x" behind.
    EXPECT_EQ(names, std::vector<std::string>{"a.zip"});
    // An absolute path lies outside dir, where the walk cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/qel-evil-abs"));
  }
}

TEST(Unpack, FindsTheInstallationFolderAtTheTopLevelOnly) {
  test::TempDir dir;
  const std::string zip = dir.file("a.zip");
  // Only nested one level deeper, and a plain folder at the top.
  auto nested = installEntries("outer/temrik-lite", "2");
  nested.insert(nested.begin(), zipFolder("outer/"));
  nested.push_back(zipFolder("plain/"));
  ASSERT_TRUE(writeZip(zip, nested));
  // Unpacking must succeed here; only the search for the installation fails.
  ASSERT_TRUE(unpackZip(zip, dir.file("x")));
  auto r = newInstallFolder(dir.file("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "arşivde uygulama yok");
  // The nested installation really was unpacked, so its depth is the reason it was not accepted.
  EXPECT_TRUE(fs::exists(dir.file("x/outer/temrik-lite/version")));
}

TEST(Unpack, ACorruptArchiveSaysWhatLibarchiveSays) {
  test::TempDir dir;
  ASSERT_TRUE(writeZip(dir.file("a.zip"), installEntries("app", "2")));
  std::string bytes = test::slurp(dir.file("a.zip"));
  // One input is no archive at all; the other begins like a ZIP but is cut off after 40 bytes.
  for (const std::string& broken : {std::string("not an archive at all"), bytes.substr(0, 40)}) {
    std::ofstream(dir.file("b.zip"), std::ios::binary | std::ios::trunc) << broken;
    auto r = unpackZip(dir.file("b.zip"), dir.file("x"));
    ASSERT_FALSE(r);
    const std::string prefix = "arşiv açılamadı: ";
    ASSERT_EQ(r.error().msg.rfind(prefix, 0), 0u);
    // Some reason must follow the prefix, but its wording belongs to the library and is not
    // compared.
    EXPECT_GT(r.error().msg.size(), prefix.size());
  }
}

}  // namespace
}  // namespace qel::linux_update
