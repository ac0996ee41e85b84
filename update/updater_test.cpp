// The schedule and the attempts of AutoUpdater, on a manual clock, against a
// loopback service, with an installer that downloads for real and then
// "quits" instead of replacing anything.

#include "update/updater.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/fake_installer.h"
#include "tests/support/fake_ui.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/temp_dir.h"
#include "tools/release.h"

namespace qel::update {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using Calls = std::vector<std::string>;

// A session state the tests set by hand. busy is atomic because some tests run InstallUpdate,
// which reads it, on a second thread.
class Gate : public SessionGate {
 public:
  bool sessionBusy() override { return busy; }
  std::atomic<bool> busy{false};
};

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

// Wires an AutoUpdater to a loopback service, a manual clock and a fake installer. Each test gets
// a fresh key pair whose public half goes into the check parameters, so manifests signed with pem_
// verify.
class AutoUpdaterTest : public ::testing::Test {
 protected:
  AutoUpdaterTest() : seq_(clock_, "qel-update") {
    pem_ = *release::newPrivateKeyPem();
    installer_ = std::make_shared<test::FakeInstaller>(dir_.file("update.zip"));
    UpdaterDeps deps;
    deps.installer = installer_;
    auto pub = base64Decode(*release::publicKeyBase64(pem_));
    std::copy(pub->begin(), pub->end(), deps.check.key.begin());
    deps.check.base = srv_.base();
    deps.check.current = "1.5.9";
    deps.check.platform = "linux";
    updater_ = std::make_unique<AutoUpdater>(ui_, deps);
  }
  // Runs before any member is destroyed. Each check round schedules the next with a raw pointer to
  // the updater, so the sequence is stopped while updater_ still exists.
  ~AutoUpdaterTest() override { seq_.Stop(); }

  // Publishes version 1.6.0 with an archive served the given way.
  void Publish(HttpTestServer::Mode mode = HttpTestServer::Mode::kLength, bool flip = false) {
    const std::string m = release::manifestText("1.6.0", "linux", "t.zip", sha256Hex(archive_),
                                                static_cast<int64_t>(archive_.size()));
    std::string served = m;
    // The signature below covers m, not served, so turning t.zip into u.zip leaves well-formed
    // JSON that fails verification.
    if (flip) served[served.find("t.zip")] = 'u';
    srv_.Serve("/indir/versions.json", {.body = served});
    srv_.Serve("/indir/versions.json.sig", {.body = *release::signBase64(pem_, m) + "\n"});
    srv_.Serve("/indir/t.zip", {.body = archive_, .mode = mode});
  }
  // Starts the loop and lets the first check run.
  void StartAndCheck() {
    updater_->updateLoop(seq_, gate_);
    seq_.AdvanceBy(3s);
  }

  const std::string archive_ = std::string(4096, 'z');
  test::TempDir dir_;
  HttpTestServer srv_;
  ManualClock clock_;
  ManualSequence seq_;
  Gate gate_;
  test::FakeUI ui_;
  test::LogCapture log_;
  std::string pem_;
  std::shared_ptr<test::FakeInstaller> installer_;
  // Declared last so that it is destroyed first: it holds a reference to ui_ and raw pointers to
  // seq_ and gate_.
  std::unique_ptr<AutoUpdater> updater_;
};

TEST_F(AutoUpdaterTest, ChecksAfterThreeSecondsThenEverySixHoursAndInstallsOnItsOwn) {
  Publish();
  updater_->updateLoop(seq_, gate_);
  seq_.AdvanceBy(2900ms);
  EXPECT_EQ(srv_.Requests("/indir/versions.json"), 0);
  seq_.AdvanceBy(100ms);
  EXPECT_EQ(srv_.Requests("/indir/versions.json"), 1);
  const Calls calls = ui_.calls();
  // The number of progress reports depends on how the reads fall, so only the two ends of the list
  // are compared. The size check keeps the indexes below in range.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "UpdateAvailable 1.6.0");
  EXPECT_EQ(calls[1], "UpdateProgress 0 ");
  EXPECT_EQ(calls.back(), "Quit");
  EXPECT_EQ(calls[calls.size() - 2], "UpdateProgress 100 ");
  EXPECT_TRUE(log_.Contains("güncelleme başlıyor: 1.6.0 (otomatik=true)"));
  EXPECT_EQ(test::slurp(dir_.file("update.zip")), archive_);

  // The period counts from the first check, so the second is due at 6 h + 3 s on the clock; this
  // stops one second short of it.
  seq_.AdvanceBy(6h - 1s);
  EXPECT_EQ(srv_.Requests("/indir/versions.json"), 1);
  seq_.AdvanceBy(1s);
  EXPECT_EQ(srv_.Requests("/indir/versions.json"), 2);
}

TEST_F(AutoUpdaterTest, AFlippedManifestIsLoggedAndNeverAnnounced) {
  Publish(HttpTestServer::Mode::kLength, /*flip=*/true);
  StartAndCheck();
  EXPECT_TRUE(log_.Contains("güncelleme denetimi: versions.json imzası doğrulanamadı"));
  EXPECT_EQ(ui_.calls(), Calls{});
  EXPECT_EQ(srv_.Requests("/indir/t.zip"), 0);
}

TEST_F(AutoUpdaterTest, AMissingManifestIsLoggedWithItsStatus) {
  StartAndCheck();
  EXPECT_TRUE(log_.Contains("güncelleme denetimi: sürüm bilgisi alınamadı (404)"));
  EXPECT_EQ(ui_.calls(), Calls{});
}

TEST_F(AutoUpdaterTest, FoundDuringASessionInstallsWhenItEnds) {
  Publish();
  gate_.busy = true;
  StartAndCheck();
  EXPECT_EQ(ui_.calls(), Calls{"UpdateAvailable 1.6.0"});  // announced at once

  // The user asks while the session runs: told to wait.
  updater_->InstallUpdate(gate_);
  EXPECT_EQ(ui_.last(),
            "UpdateProgress -1 Oturum sürerken güncellenemez; oturum bitince güncelleme "
            "kendiliğinden başlar.");
  EXPECT_EQ(srv_.Requests("/indir/t.zip"), 0);

  // Still busy (a take-over between two sessions counts as busy): nothing.
  updater_->autoUpdate(gate_);
  seq_.RunUntilIdle();
  EXPECT_EQ(srv_.Requests("/indir/t.zip"), 0);

  gate_.busy = false;
  updater_->autoUpdate(gate_);  // what the Host calls when the session ended
  seq_.RunUntilIdle();
  EXPECT_EQ(ui_.last(), "Quit");
  EXPECT_TRUE(log_.Contains("güncelleme başlıyor: 1.6.0 (otomatik=true)"));
}

TEST_F(AutoUpdaterTest, StopDuringADownloadHoldsAutomaticAttemptsBackUntilInstall) {
  Publish(HttpTestServer::Mode::kStall);
  gate_.busy = true;  // keep the automatic attempt from starting at the check
  StartAndCheck();
  gate_.busy = false;

  // InstallUpdate blocks its caller until the attempt ends, so it needs its own thread. Waiting
  // for the stall matters: InstallUpdate clears stopped_ on entry, so a StopUpdate that came
  // earlier would be forgotten and the download would not be cancelled.
  std::thread user([&] { updater_->InstallUpdate(gate_); });
  ASSERT_TRUE(srv_.WaitStalled("/indir/t.zip", 10s));
  updater_->StopUpdate();
  user.join();
  EXPECT_EQ(ui_.last(), "UpdateProgress -1 Güncelleme durduruldu.");
  EXPECT_TRUE(log_.Contains("güncelleme kullanıcı tarafından durduruldu"));
  EXPECT_TRUE(installer_->opened().empty());  // a stop opens no page

  // Neither the end of a session nor the next check starts one now.
  srv_.Serve("/indir/t.zip", {.body = archive_});
  updater_->autoUpdate(gate_);
  // Another check runs here and finds 1.6.0 again, but autoUpdate returns while stopped_ is set.
  // The one archive request counted below is the stalled one.
  seq_.AdvanceBy(6h);
  EXPECT_EQ(srv_.Requests("/indir/t.zip"), 1);
  EXPECT_NE(ui_.last(), "Quit");

  updater_->InstallUpdate(gate_);  // the user's install lifts the stop
  EXPECT_EQ(ui_.last(), "Quit");
  EXPECT_TRUE(log_.Contains("güncelleme başlıyor: 1.6.0 (otomatik=false)"));
}

TEST_F(AutoUpdaterTest, FailuresAreShownAndTheUsersOpensTheDownloadPage) {
  // The archive's digest in the manifest does not match what is served.
  Publish();
  // Only the archive is replaced; the manifest and its signature stay valid, so the attempt gets
  // as far as the digest comparison.
  srv_.Serve("/indir/t.zip", {.body = "tampered"});
  StartAndCheck();
  EXPECT_EQ(ui_.last(), "UpdateProgress -1 Güncellenemedi: indirilen dosya doğrulanamadı");
  EXPECT_TRUE(log_.Contains("güncelleme: indirilen dosya doğrulanamadı"));
  EXPECT_TRUE(installer_->opened().empty());

  // The failed automatic attempt cleared updating_, so this one can start at once. It fails the
  // same way, but a user's attempt also opens the base address.
  updater_->InstallUpdate(gate_);
  EXPECT_EQ(ui_.last(),
            "UpdateProgress -1 Güncellenemedi: indirilen dosya doğrulanamadı — indirme sayfası "
            "açılıyor");
  EXPECT_EQ(installer_->opened(), Calls{srv_.base()});
}

TEST_F(AutoUpdaterTest, NothingHappensWithoutAKnownUpdate) {
  // No attempt is running, so there is nothing to cancel; InstallUpdate then finds update_ empty
  // and returns without a message.
  updater_->StopUpdate();
  updater_->InstallUpdate(gate_);
  updater_->autoUpdate(gate_);
  seq_.RunUntilIdle();
  EXPECT_EQ(ui_.calls(), Calls{});
}

TEST_F(AutoUpdaterTest, APackageManagedInstallationIsNeitherCheckedNorOffered) {
  Publish();
  installer_->SetPackageManaged("/usr/bin/temrik-lite");
  StartAndCheck();
  // Spans two default periods: updateLoop returned before scheduling the first check, and only a
  // check schedules the next.
  seq_.AdvanceBy(12h);
  EXPECT_EQ(srv_.Requests("/indir/versions.json"), 0);
  EXPECT_EQ(ui_.calls(), Calls{});
  int said = 0;
  // Adds one per matching line, not per match: the message contains the phrase twice but counts
  // once.
  for (const auto& l : log_.lines()) said += l.find("paket yöneticisi") != std::string::npos;
  EXPECT_EQ(said, 1);
}

TEST_F(AutoUpdaterTest, CloseCancelsTheAttemptSilently) {
  Publish(HttpTestServer::Mode::kStall);
  gate_.busy = true;
  StartAndCheck();
  gate_.busy = false;
  std::thread user([&] { updater_->InstallUpdate(gate_); });
  ASSERT_TRUE(srv_.WaitStalled("/indir/t.zip", 10s));
  updater_->Close();
  user.join();
  // With position 0, rfind matches only at the start of the string, so npos means the call does
  // not begin with that prefix.
  for (const auto& c : ui_.calls()) EXPECT_EQ(c.rfind("UpdateProgress -1", 0), std::string::npos);
  EXPECT_NE(ui_.last(), "Quit");
  // InstallUpdate clears stopped_ but not closed_, so runUpdate returns before reaching the
  // installer and the request count stays at 1.
  updater_->InstallUpdate(gate_);  // closed: no new attempt
  EXPECT_EQ(srv_.Requests("/indir/t.zip"), 1);
}

}  // namespace
}  // namespace qel::update
