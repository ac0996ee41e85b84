#include "files/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/fake_peer.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeDataChannel;
using test::slurp;
using test::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<uint8_t> chunk(uint32_t id, std::string_view bytes) {
  std::vector<uint8_t> m = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  m.insert(m.end(), bytes.begin(), bytes.end());
  return m;
}

// Polls until pred holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 3s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Long enough that a sender only moves on when something wakes it: a
// missing wake-up then shows as a sender that never returns, on a machine of
// any speed.
constexpr auto kNoRecheck = std::chrono::hours(1);

// One engine on an open fake "file" channel, receiving into a temporary
// folder, with every report recorded.
struct Rig {
  explicit Rig(std::shared_ptr<FileLink> link = nullptr) {
    dc->Open();
    fx = newFileXfer(
        dc,
        [this](const Transfer& t) {
          std::lock_guard lock(mu);
          reports.push_back(t);
        },
        [this] { return dir.path(); }, kNoRecheck, std::move(link));
  }

  void start(uint32_t id, const std::string& name, int64_t size) {
    dc->ReceiveText(dumpJSON(json{{"t", "start"}, {"id", id}, {"name", name}, {"size", size}}));
  }
  void data(uint32_t id, std::string_view bytes) {
    auto m = chunk(id, bytes);
    dc->Receive(false, m);
  }
  void end(uint32_t id) { dc->ReceiveText(dumpJSON(json{{"t", "end"}, {"id", id}})); }

  std::vector<Transfer> reported() {
    std::lock_guard lock(mu);
    return reports;
  }
  Transfer lastReport() {
    auto r = reported();
    return r.empty() ? Transfer{} : r.back();
  }
  std::vector<json> sentText() const {
    std::vector<json> out;
    for (auto& s : dc->sent())
      if (s.text) out.push_back(json::parse(s.str()));
    return out;
  }
  std::vector<std::vector<uint8_t>> sentBinary() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto& s : dc->sent())
      if (!s.text) out.push_back(s.data);
    return out;
  }
  // Runs Send on a worker thread, as the Host does.
  std::future<void> sendAsync(const std::string& path) {
    return std::async(std::launch::async, [this, path] { fx->Send(path); });
  }

  TempDir dir;
  TempDir src;
  std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>("file");
  std::shared_ptr<FileXfer> fx;
  std::mutex mu;
  std::vector<Transfer> reports;  // guarded by mu
};

class FileXferTest : public ::testing::Test, public Rig {};

// A link that grants a fixed rate and notes what it is told, and when.
struct FixedLink final : FileLink {
  explicit FixedLink(int64_t bps) : bps(bps) {}
  int64_t FileRate() override { return bps; }
  void FileSent(int64_t bytes) override {
    std::lock_guard lock(mu);
    sent.emplace_back(std::chrono::steady_clock::now(), bytes);
  }
  int64_t total() {
    std::lock_guard lock(mu);
    int64_t n = 0;
    for (auto& [at, b] : sent) n += b;
    return n;
  }
  const int64_t bps;
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> sent;  // guarded by mu
};

TEST(SafeName, KeepsOnlyAHarmlessLastElement) {
  const std::string long250(250, 'a');
  // 99 two-byte letters then one more: the cut must not split a character.
  std::string turkish;
  for (int i = 0; i < 101; ++i) turkish += "ş";
  const struct {
    std::string in, want;
  } kCases[] = {
      {"rapor.pdf", "rapor.pdf"},
      {"../../x/rapor.pdf", "rapor.pdf"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\ali\\belge.docx", "belge.docx"},
      {"..\\..\\evil.sh", "evil.sh"},
      {"klasor/", "klasor"},
      {"a<b>:c?.txt", "a_b__c_.txt"},
      {"x\"y|z*w", "x_y_z_w"},
      {"tab\there\nnl", "tab_here_nl"},
      {"del\x7f"
       "c1\xc2\x85",
       "del_c1_"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"", "dosya"},
      {".", "dosya"},
      {"..", "dosya"},
      {"a/..", "dosya"},
      {"///", "_"},
      {".profile", ".profile"},
      {long250, std::string(200, 'a')},
      {turkish, turkish.substr(0, 200)},
      {"ş" + std::string(199, 'b'), "ş" + std::string(198, 'b')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string got = safeName(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 200u);
  }
}

TEST(UniquePath, SkipsTakenNamesAndPendingParts) {
  const struct {
    std::vector<std::string> existing;
    std::string name, want;
  } kCases[] = {
      {{}, "rapor.pdf", "rapor.pdf"},
      {{"rapor.pdf"}, "rapor.pdf", "rapor (1).pdf"},
      {{"rapor.pdf", "rapor (1).pdf"}, "rapor.pdf", "rapor (2).pdf"},
      {{"rapor.pdf.part"}, "rapor.pdf", "rapor (1).pdf"},
      {{"rapor.pdf", "rapor (1).pdf.part"}, "rapor.pdf", "rapor (2).pdf"},
      {{"notlar"}, "notlar", "notlar (1)"},
      {{"arsiv.tar.gz"}, "arsiv.tar.gz", "arsiv.tar (1).gz"},
      {{".profile"}, ".profile", " (1).profile"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (auto& e : c.existing) writeFile(d.file(e), "");
    EXPECT_EQ(uniquePath(d.path(), c.name), d.file(c.want));
  }
}

TEST_F(FileXferTest, ReceivesIntoAPartFileAndRenamesAtEnd) {
  writeFile(dir.file("rapor.pdf"), "older");
  start(7, "../../x/rapor.pdf", 11);
  data(7, "hello ");
  const std::string path = dir.file("rapor (1).pdf");
  EXPECT_TRUE(fs::exists(path + ".part"));
  EXPECT_FALSE(fs::exists(path));
  data(7, "world");
  end(7);

  EXPECT_EQ(slurp(path), "hello world");
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_EQ(slurp(dir.file("rapor.pdf")), "older");

  auto r = reported();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r.front().state, "active");
  EXPECT_EQ(r.front().name, "../../x/rapor.pdf");  // as announced
  EXPECT_EQ(r.front().path, path);                 // known from the start
  EXPECT_EQ(r.back().state, "done");
  EXPECT_EQ(r.back().done, 11);
  EXPECT_EQ(json(r.back()), (json{{"id", 7},
                                  {"dir", "in"},
                                  {"name", "../../x/rapor.pdf"},
                                  {"size", 11},
                                  {"done", 11},
                                  {"state", "done"},
                                  {"path", path}}));
  EXPECT_TRUE(sentText().empty());
}

TEST_F(FileXferTest, InterleavedTransfersOfTheSameNameStayApart) {
  start(1, "a.txt", 4);
  start(2, "a.txt", 4);  // the first one's .part reserves "a.txt"
  data(2, "BB");
  data(1, "AA");
  data(2, "bb");
  data(1, "aa");
  end(2);
  end(1);
  EXPECT_EQ(slurp(dir.file("a.txt")), "AAaa");
  EXPECT_EQ(slurp(dir.file("a (1).txt")), "BBbb");
}

// A file that ends short lost bytes on the way: it must never pass for the
// whole file on either side.
TEST_F(FileXferTest, AnEndBeforeTheAnnouncedSizeFailsAndLaterMessagesAreIgnored) {
  start(3, "kisa.bin", 100);
  data(3, "abc");
  end(3);
  EXPECT_EQ(lastReport().state, "error");
  EXPECT_EQ(lastReport().error, "dosya bildirilen boyuttan kısa kaldı");
  EXPECT_EQ(lastReport().done, 3);
  ASSERT_EQ(sentText().size(), 1u);
  EXPECT_EQ(sentText()[0], (json{{"t", "abort"},
                                 {"id", 3},
                                 {"dir", "in"},
                                 {"reason", "dosya bildirilen boyuttan kısa kaldı"}}));
  size_t n = reported().size();

  // Nothing of this may leave a file behind, report anything or answer.
  data(3, "more");
  dc->Receive(false, std::vector<uint8_t>{0, 0, 0});  // shorter than an id
  data(99, "unknown");
  dc->ReceiveText("not json");
  dc->ReceiveText("[1,2]");
  dc->ReceiveText(R"({"t":"bogus","id":3})");
  end(3);
  for (auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
  EXPECT_EQ(reported().size(), n);
  EXPECT_EQ(sentText().size(), 1u);

  start(4, "bos.txt", 0);  // an empty file has all its bytes at once
  end(4);
  EXPECT_EQ(lastReport().state, "done");
  EXPECT_EQ(slurp(dir.file("bos.txt")), "");
}

TEST_F(FileXferTest, AStartReusingAnActiveIdDropsTheOldPartFile) {
  start(4, "eski.txt", 10);
  data(4, "x");
  start(4, "yeni.txt", 2);
  EXPECT_FALSE(fs::exists(dir.file("eski.txt.part")));
  data(4, "ok");
  end(4);
  EXPECT_EQ(slurp(dir.file("yeni.txt")), "ok");
}

TEST_F(FileXferTest, PeerAbortPicksTheMapByItsDirection) {
  start(5, "gelen.txt", 10);
  data(5, "x");
  dc->ReceiveText(R"({"t":"abort","id":5,"dir":"in"})");  // the host sends no file 5
  EXPECT_EQ(lastReport().state, "active");
  dc->ReceiveText(R"({"t":"abort","id":5,"dir":"out"})");
  EXPECT_EQ(lastReport().state, "cancelled");
  EXPECT_FALSE(fs::exists(dir.file("gelen.txt.part")));
  EXPECT_TRUE(sentText().empty());  // nothing goes back
}

TEST_F(FileXferTest, UserCancelTellsThePeerOnce) {
  start(6, "iptal.txt", 10);
  data(6, "x");
  fx->Cancel("in", 6);
  EXPECT_FALSE(fs::exists(dir.file("iptal.txt.part")));
  EXPECT_EQ(lastReport().state, "cancelled");
  ASSERT_EQ(sentText().size(), 1u);
  EXPECT_EQ(sentText()[0], (json{{"t", "abort"}, {"id", 6}, {"dir", "in"}}));

  size_t n = reported().size();
  fx->Cancel("in", 6);   // no longer active
  fx->Cancel("out", 6);  // no such outgoing transfer
  EXPECT_EQ(sentText().size(), 1u);
  EXPECT_EQ(reported().size(), n);
}

TEST_F(FileXferTest, ChannelCloseFailsIncomingAndRemovesPartFiles) {
  start(8, "yarim.txt", 10);
  data(8, "x");
  dc->Close();
  EXPECT_FALSE(fs::exists(dir.file("yarim.txt.part")));
  EXPECT_EQ(lastReport().state, "error");
  EXPECT_EQ(lastReport().error, "bağlantı kesildi");
  size_t n = reported().size();
  fx->AbortAll();  // the session's end finds nothing active
  EXPECT_EQ(reported().size(), n);
}

TEST_F(FileXferTest, LocalReceiveFailuresAreReportedAndAbortThePeer) {
  // The folder cannot hold the file.
  {
    auto missing = std::make_shared<FakeDataChannel>("file");
    missing->Open();
    std::vector<Transfer> got;
    auto f = newFileXfer(
        missing, [&](const Transfer& t) { got.push_back(t); },
        [this] { return dir.file("no/such/folder"); });
    missing->ReceiveText(R"({"t":"start","id":9,"name":"a.txt","size":1})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, "error");
    EXPECT_FALSE(got[0].error.empty());
    ASSERT_EQ(missing->sent().size(), 1u);
    EXPECT_EQ(json::parse(missing->sent()[0].str()),
              (json{{"t", "abort"}, {"id", 9}, {"dir", "in"}, {"reason", got[0].error}}));
  }
  // No folder at all must not mean the file system root.
  {
    auto none = std::make_shared<FakeDataChannel>("file");
    none->Open();
    std::vector<Transfer> got;
    auto f = newFileXfer(
        none, [&](const Transfer& t) { got.push_back(t); }, [] { return std::string(); });
    none->ReceiveText(R"({"t":"start","id":9,"name":"a.txt","size":1})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, "error");
    EXPECT_EQ(got[0].path, "");
  }
}

// A full disk while a file comes in: the transfer fails with an "abort" to
// the viewer, its ".part" file goes, and the engine goes on receiving. The
// disk fills without privileges through a file size limit (RLIMIT_FSIZE) in
// a child process: writes past it fail as they would on a full disk (EFBIG
// instead of ENOSPC, through the same path).
// The child's side: exits 0 when everything held, else the step that failed.
[[noreturn]] void receiveOntoAFullDisk() {
  ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a signal that ends us
  const rlimit lim{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(10);
  Rig r;
  r.start(1, "buyuk.bin", 4 << 20);
  const std::string block(64 << 10, 'x');
  for (int i = 0; i < 32; ++i) r.data(1, block);  // 2 MiB: past the limit
  const Transfer t = r.lastReport();
  if (t.state != "error" || t.error.empty()) std::_Exit(11);
  if (fs::exists(r.dir.file("buyuk.bin.part")) || fs::exists(r.dir.file("buyuk.bin")))
    std::_Exit(12);
  auto sent = r.sentText();
  // The abort names the transfer and its direction (a reason may come with it).
  if (sent.size() != 1 || str(sent[0], "t") != "abort" || sent[0].value("id", 0) != 1 ||
      str(sent[0], "dir") != "in")
    std::_Exit(13);
  // The engine still takes the next file that fits.
  r.start(2, "kucuk.txt", 5);
  r.data(2, "kucuk");
  r.end(2);
  if (r.lastReport().state != "done" || slurp(r.dir.file("kucuk.txt")) != "kucuk") std::_Exit(14);
  std::_Exit(0);
}

TEST(FileXferDiskFull, TransferFailsAbortsThePeerAndLeavesNoPart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(receiveOntoAFullDisk(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileXferTest, ProgressReportsAreThrottled) {
  auto t0 = std::chrono::steady_clock::now();
  start(11, "parca.bin", 40 * 1000);
  for (int i = 0; i < 40; ++i) data(11, std::string(1000, 'z'));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  end(11);
  auto r = reported();
  size_t progress = r.size() - 2;  // without start and done
  EXPECT_LE(progress, 1 + size_t(elapsed / 150ms));
  EXPECT_EQ(r.back().state, "done");
}

TEST_F(FileXferTest, SendsAFileInChunksBetweenStartAndEnd) {
  std::string content(150000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  writeFile(src.file("veri.bin"), content);
  writeFile(src.file("bos.txt"), "");
  fx->Send(src.file("veri.bin"));
  fx->Send(src.file("bos.txt"));

  auto text = sentText();
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], (json{{"t", "start"}, {"id", 1}, {"name", "veri.bin"}, {"size", 150000}}));
  EXPECT_EQ(text[1], (json{{"t", "end"}, {"id", 1}}));
  EXPECT_EQ(text[2], (json{{"t", "start"}, {"id", 2}, {"name", "bos.txt"}, {"size", 0}}));
  EXPECT_EQ(text[3], (json{{"t", "end"}, {"id", 2}}));

  auto bin = sentBinary();
  ASSERT_EQ(bin.size(), 3u);
  EXPECT_EQ(bin[0].size(), 65540u);
  EXPECT_EQ(bin[2].size(), 150000u - 2 * 65536 + 4);
  std::string joined;
  for (auto& b : bin) {
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    joined.append(b.begin() + 4, b.end());
  }
  EXPECT_EQ(joined, content);
  // The chunks sit between the first start and end.
  auto all = dc->sent();
  EXPECT_TRUE(all[0].text && all[4].text && !all[1].text && !all[3].text);

  std::map<uint32_t, Transfer> last;
  for (const auto& t : reported()) last[t.id] = t;
  EXPECT_EQ(last[1].state, "done");
  EXPECT_EQ(last[1].done, 150000);
  EXPECT_EQ(last[2].state, "done");
  EXPECT_TRUE(fx->transfers().out.empty());  // ended ones are forgotten
  EXPECT_EQ(lastReport().state, "done");
  EXPECT_EQ(lastReport().path, "");
}

TEST_F(FileXferTest, NothingToSendForMissingPathsOrFolders) {
  fx->Send(src.file("yok.txt"));
  fx->Send(src.path());
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(reported().empty());
}

TEST_F(FileXferTest, SendFailuresEndInError) {
  writeFile(src.file("a.txt"), "abc");
  dc->FailSends("kuyruk dolu");
  fx->Send(src.file("a.txt"));
  EXPECT_EQ(lastReport().state, "error");
  EXPECT_EQ(lastReport().error, "kuyruk dolu");

  auto closed = std::make_shared<FakeDataChannel>("file");  // never opened
  std::vector<Transfer> got;
  auto f = newFileXfer(
      closed, [&](const Transfer& t) { got.push_back(t); }, [] { return "/tmp"; });
  f->Send(src.file("a.txt"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].state, "active");
  EXPECT_EQ(got[1].state, "error");
  EXPECT_TRUE(closed->sent().empty());
}

TEST_F(FileXferTest, SenderWaitsForTheBufferToDrain) {
  EXPECT_EQ(dc->threshold(), 1u << 20);
  writeFile(src.file("buyuk.bin"), std::string(3 * 65536, 'q'));
  dc->SetBufferedAmount(9u << 20);
  auto done = sendAsync(src.file("buyuk.bin"));
  ASSERT_TRUE(eventually([&] { return !sentText().empty(); }));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(sentBinary().empty());

  dc->SetBufferedAmount(0);  // only the low event can wake the sender
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sentBinary().size(), 3u);
  EXPECT_EQ(lastReport().state, "done");
}

// The announced size is what goes out: a file that changes while it is sent
// never ends short or long at the viewer.
TEST_F(FileXferTest, AFileThatChangesWhileSentKeepsToTheAnnouncedSize) {
  const struct {
    const char* what;
    std::string later;  // the file's content once the first piece is read
    const char* state;
    size_t bytes;  // file bytes that went out
  } kCases[] = {
      {"grows", std::string(70000, 'g') + "more", "done", 70000},
      {"shrinks", std::string(65536, 'g'), "error", 65536},
  };
  uint32_t id = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string path = src.file(std::string(c.what) + ".log");
    writeFile(path, std::string(70000, 'g'));
    dc->SetBufferedAmount(9u << 20);
    auto done = sendAsync(path);
    ASSERT_TRUE(eventually([&] { return sentText().size() == 2 * id - 1; }));  // the start
    writeFile(path, c.later);
    dc->SetBufferedAmount(0);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lastReport().state, c.state);
    size_t bytes = 0;
    for (auto& b : sentBinary())
      if (b[3] == id) bytes += b.size() - 4;
    EXPECT_EQ(bytes, c.bytes);
    const json last = sentText().back();
    if (std::string(c.state) == "done") {
      EXPECT_EQ(last, (json{{"t", "end"}, {"id", id}}));
    } else {
      EXPECT_EQ(last, (json{{"t", "abort"},
                            {"id", id},
                            {"dir", "out"},
                            {"reason", "dosya gönderilirken küçüldü"}}));
      EXPECT_EQ(lastReport().error, "dosya gönderilirken küçüldü");
    }
  }
}

// Whatever stops an outgoing transfer must also free a sender that waits
// for a full buffer, even one that never drains because the channel closed.
TEST_F(FileXferTest, StoppingAWaitingSender) {
  const struct {
    const char* what;
    std::function<void(Rig&)> act;
    std::string state, error;
    std::vector<json> replies;
  } kCases[] = {
      {"user cancel",
       [](Rig& t) { t.fx->Cancel("out", 1); },
       "cancelled",
       "",
       {json{{"t", "abort"}, {"id", 1}, {"dir", "out"}}}},
      {"user cancel, odd dir",
       [](Rig& t) { t.fx->Cancel("", 1); },
       "cancelled",
       "",
       {json{{"t", "abort"}, {"id", 1}, {"dir", "out"}}}},
      {"peer abort",
       [](Rig& t) { t.dc->ReceiveText(R"({"t":"abort","id":1,"dir":"in"})"); },
       "cancelled",
       "",
       {}},
      {"peer abort without dir",
       [](Rig& t) { t.dc->ReceiveText(R"({"t":"abort","id":1})"); },
       "cancelled",
       "",
       {}},
      {"channel closed", [](Rig& t) { t.dc->Close(); }, "error", "bağlantı kesildi", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rig t;
    writeFile(t.src.file("a.bin"), std::string(65536, 'q'));
    t.dc->SetBufferedAmount(9u << 20);
    auto done = t.sendAsync(t.src.file("a.bin"));
    ASSERT_TRUE(eventually([&] { return !t.sentText().empty(); }));
    c.act(t);  // nothing else wakes the sender
    if (done.wait_for(30s) != std::future_status::ready) {
      t.dc->SetBufferedAmount(0);  // let the stuck sender finish
      FAIL() << "Send still waits";
    }
    EXPECT_TRUE(t.sentBinary().empty());
    EXPECT_EQ(t.lastReport().state, c.state);
    EXPECT_EQ(t.lastReport().error, c.error);
    auto text = t.sentText();
    std::vector<json> replies(text.begin() + 1, text.end());  // after "start"
    EXPECT_EQ(replies, c.replies);
  }
}

// A transfer ends exactly once, with its .part file gone, however the
// receive thread and a cancelling thread interleave.
TEST_F(FileXferTest, CancelRacingIncomingChunks) {
  for (uint32_t id = 1; id <= 20; ++id) {
    start(id, "yaris.bin", 1 << 20);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      fx->Cancel("in", id);
    });
    for (int i = 0; i < 50; ++i) {
      if (i == 5) go = true;
      data(id, std::string(512, 'r'));
    }
    canceller.join();
    end(id);
    EXPECT_EQ(lastReport().id, id);
    EXPECT_EQ(lastReport().state, "cancelled");
  }
  for (auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
  int finals = 0;
  for (auto& r : reported())
    if (r.state != "active") ++finals;
  EXPECT_EQ(finals, 20);
}

// The final rename never replaces a file: not another transfer's (named
// to land on its ".part" or final name), not one the user made meanwhile.
// Every transfer that reports "done" names a path that holds its bytes.
TEST_F(FileXferTest, FinishedFilesNeverReplaceAnything) {
  struct Step {
    enum { kStart, kData, kEnd, kCancel, kUserFile } what;
    uint32_t id = 0;
    std::string arg;
  };
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::string> files;  // what the folder holds at the end
  } const kCases[] = {
      {"a name ending in .part ends first",
       {{S::kStart, 1, "r.pdf.part"},
        {S::kStart, 2, "r.pdf"},
        {S::kData, 1, "11"},
        {S::kData, 2, "22"},
        {S::kEnd, 1, ""},
        {S::kEnd, 2, ""}},
       {{"r.pdf.part", "11"}, {"r (1).pdf", "22"}}},
      {"a name ending in .part is cancelled",
       {{S::kStart, 1, "r.pdf.part"},
        {S::kStart, 2, "r.pdf"},
        {S::kData, 2, "22"},
        {S::kEnd, 2, ""},
        {S::kCancel, 1, ""}},
       {{"r (1).pdf", "22"}}},
      {"the final name of an active one is reserved",
       {{S::kStart, 1, "r.pdf"},
        {S::kStart, 2, "r.pdf.part"},
        {S::kData, 1, "11"},
        {S::kData, 2, "22"},
        {S::kEnd, 2, ""},
        {S::kEnd, 1, ""}},
       {{"r.pdf", "11"}, {"r.pdf (1).part", "22"}}},
      {"the user takes the name meanwhile",
       {{S::kStart, 1, "a.txt"}, {S::kData, 1, "11"}, {S::kUserFile, 0, "a.txt"}, {S::kEnd, 1, ""}},
       {{"a.txt", "user"}, {"a (1).txt", "11"}}},
      {"the user takes the next name too",
       {{S::kStart, 1, "a.txt"},
        {S::kData, 1, "11"},
        {S::kUserFile, 0, "a.txt"},
        {S::kUserFile, 0, "a (1).txt"},
        {S::kEnd, 1, ""}},
       {{"a.txt", "user"}, {"a (1).txt", "user"}, {"a (2).txt", "11"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::map<uint32_t, std::string> sent;
    for (const auto& st : c.steps) {
      switch (st.what) {
        case S::kStart:
          rig.start(st.id, st.arg, 2);
          break;
        case S::kData:
          rig.data(st.id, st.arg);
          sent[st.id] = st.arg;
          break;
        case S::kEnd:
          rig.end(st.id);
          break;
        case S::kCancel:
          rig.fx->Cancel("in", st.id);
          break;
        case S::kUserFile:
          writeFile(rig.dir.file(st.arg), "user");
          break;
      }
    }
    std::map<std::string, std::string> files;
    for (auto& e : fs::directory_iterator(rig.dir.path()))
      files[e.path().filename().string()] = slurp(e.path().string());
    EXPECT_EQ(files, c.files);
    for (const auto& t : rig.reported())
      if (t.state == "done") {
        EXPECT_EQ(slurp(t.path), sent[t.id]) << t.id;
      }
  }
}

// A peer cannot make the engine hold more than a few open transfers, nor
// keep the records of ended ones.
TEST_F(FileXferTest, IncomingTransfersAreCappedAndEndedOnesForgotten) {
  for (uint32_t id = 1; id <= kMaxIncoming; ++id) start(id, "f.bin", 1);
  EXPECT_TRUE(sentText().empty());
  size_t n = reported().size();
  start(100, "fazla.bin", 1);  // one too many
  ASSERT_EQ(sentText().size(), 1u);
  EXPECT_EQ(sentText()[0], (json{{"t", "abort"},
                                 {"id", 100},
                                 {"dir", "in"},
                                 {"reason", "aynı anda çok fazla gelen dosya"}}));
  EXPECT_EQ(reported().size(), n);  // nothing for the window
  EXPECT_FALSE(fs::exists(dir.file("fazla.bin.part")));

  data(1, "x");
  end(1);  // one ends: room for the next
  start(100, "sonra.bin", 1);
  EXPECT_TRUE(fs::exists(dir.file("sonra.bin.part")));
  EXPECT_EQ(sentText().size(), 1u);

  for (uint32_t id = 2; id <= kMaxIncoming; ++id) fx->Cancel("in", id);
  end(100);
  // Many short transfers in a row leave no record behind.
  for (uint32_t id = 1000; id < 1300; ++id) {
    start(id, "kisa.bin", 1);
    data(id, "k");
    end(id);
  }
  EXPECT_TRUE(fx->transfers().in.empty());
}

TEST_F(FileXferTest, BytesPastTheAnnouncedSizeFailTheTransfer) {
  start(1, "dort.bin", 4);
  data(1, "abc");
  data(1, "de");  // one byte too many
  EXPECT_EQ(lastReport().state, "error");
  EXPECT_EQ(lastReport().error, "dosya bildirilen boyutu aştı");
  ASSERT_EQ(sentText().size(), 1u);
  EXPECT_EQ(sentText()[0]["t"], "abort");
  EXPECT_EQ(sentText()[0]["reason"], "dosya bildirilen boyutu aştı");
  data(1, std::string(1000, 'x'));
  for (auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << e.path();

  start(2, "tam.bin", 4);  // exactly the announced size is fine
  data(2, "abcd");
  end(2);
  EXPECT_EQ(slurp(dir.file("tam.bin")), "abcd");
}

// Numbers a C++ cast would wrap or leave undefined drop their message.
TEST_F(FileXferTest, NumbersOutOfRangeDropTheMessage) {
  for (const char* text : {
           R"({"t":"start","id":4294967296,"name":"a","size":1})",  // would wrap to 0
           R"({"t":"start","id":-1,"name":"a","size":1})",
           R"({"t":"start","id":1.5,"name":"a","size":1})",
           R"({"t":"start","id":1e300,"name":"a","size":1})",
           R"({"t":"start","id":1,"name":"a","size":-1})",
           R"({"t":"start","id":1,"name":"a","size":1e300})",
           R"({"t":"start","id":1,"name":"a","size":0.5})",
       }) {
    SCOPED_TRACE(text);
    dc->ReceiveText(text);
    EXPECT_TRUE(reported().empty());
    EXPECT_TRUE(fx->transfers().in.empty());
  }
  start(7, "a", 1);
  dc->ReceiveText(R"({"t":"end","id":4294967303})");  // 7 + 2^32
  EXPECT_EQ(lastReport().state, "active");
}

// With a link, chunks are about 40 ms of its rate (at least 2 KiB, at most
// 64 KiB) and go out no faster than it; the link hears of every byte.
TEST(FileXferLink, OutgoingChunksKeepToTheLinksRate) {
  const struct {
    int64_t bps;
    size_t chunk;  // file bytes per message
  } kCases[] = {{0, 65536}, {4'000'000, 20000}, {100'000, 2048}, {1'000'000'000, 65536}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bps);
    auto link = std::make_shared<FixedLink>(c.bps);
    Rig t(c.bps > 0 ? link : nullptr);
    const size_t size = 3 * c.chunk + 100;
    writeFile(t.src.file("a.bin"), std::string(size, 'q'));
    const auto start = std::chrono::steady_clock::now();
    t.fx->Send(t.src.file("a.bin"));
    EXPECT_EQ(t.lastReport().state, "done");
    const auto bin = t.sentBinary();
    ASSERT_EQ(bin.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bin[i].size(), 4 + c.chunk);
    if (c.bps == 0) continue;
    EXPECT_EQ(link->total(), static_cast<int64_t>(size + 4 * 4));
    // The last chunk waited for the three before it to have their time
    // (the first one's time starts when the transfer does, at the
    // earliest).
    const auto took = link->sent.back().first - start;
    const double least = 3.0 * static_cast<double>(c.chunk) * 8 / static_cast<double>(c.bps);
    EXPECT_GE(std::chrono::duration<double>(took).count(), 0.999 * least);
  }
}

// At a slow rate little may wait in the channel's buffer (a quarter of a
// second of the rate, at least 64 KiB), and the sender looks again soon
// without the low event, which comes only at 1 MiB.
TEST(FileXferLink, ASlowLinkKeepsTheBufferShort) {
  Rig t(std::make_shared<FixedLink>(800'000));
  writeFile(t.src.file("a.bin"), std::string(3 * 4000, 'q'));
  t.dc->SetBufferedAmount(100 << 10);
  auto done = t.sendAsync(t.src.file("a.bin"));
  ASSERT_TRUE(eventually([&] { return !t.sentText().empty(); }));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(t.sentBinary().empty());
  t.dc->SetBufferedAmount(60 << 10);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(t.lastReport().state, "done");
}

// A sender waiting for its chunk's turn is stopped at once by a cancel.
TEST(FileXferLink, ACancelEndsTheWaitForTheNextChunk) {
  Rig t(std::make_shared<FixedLink>(1));  // hours per chunk
  writeFile(t.src.file("a.bin"), std::string(3 * 2048, 'q'));
  auto done = t.sendAsync(t.src.file("a.bin"));
  ASSERT_TRUE(eventually([&] { return t.sentBinary().size() == 1; }));
  t.fx->Cancel("out", 1);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(t.lastReport().state, "cancelled");
  EXPECT_EQ(t.sentBinary().size(), 1u);
}

}  // namespace
}  // namespace qel
