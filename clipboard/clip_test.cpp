#include "clipboard/clip.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_clipboard.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeClipboard;

constexpr auto kTick = 5ms;

// Collects what the synchroniser sends to the viewer.
class Outbox {
 public:
  ClipSync::SendFn fn() {
    return [this](const json& m) {
      {
        std::lock_guard lock(mu_);
        sent_.push_back(m);
      }
      cv_.notify_all();
    };
  }
  // Waits until at least n messages were sent; returns all of them.
  std::vector<json> waitFor(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<json> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
};

// Lets the loop run a few more complete rounds.
void rounds(FakeClipboard& cb, int n = 3) {
  const int target = cb.reads() + n + 1;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (cb.reads() < target && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(cb.reads(), target) << "the loop stopped reading";
}

json text(const std::string& t) {
  return json{{"t", "clip"}, {"text", t}};
}
json image(const std::string& png) {
  return json{{"t", "clip"}, {"image", "data:image/png;base64," + base64Encode(png)}};
}

TEST(ReadClip, KeysTextOverImageAndEmpty) {
  FakeClipboard cb;
  EXPECT_EQ(readClip(cb).key, "empty");

  cb.copyText("abc");
  ClipContent c = readClip(cb);
  EXPECT_EQ(c.key, "t:a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(c.text, "abc");
  EXPECT_TRUE(c.image.empty());

  const std::string png("\x89PNG\r\n\x1a\n\0\1", 10);
  cb.copyImage(png);
  c = readClip(cb);
  EXPECT_EQ(c.key, "i:" + sha1Hex(png));
  EXPECT_EQ(c.image, png);
  EXPECT_TRUE(c.text.empty());

  cb.set("both", png);
  EXPECT_EQ(readClip(cb).text, "both");

  cb.failReads(true);
  EXPECT_EQ(readClip(cb).key, "empty");
}

// What the host's user copies reaches the viewer once, except what was there
// before the session and a clipboard that became empty.
TEST(ClipSync, SendsEachNewLocalContentOnce) {
  auto cb = std::make_shared<FakeClipboard>();
  cb->copyText("before the session");
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), kTick);
  rounds(*cb);
  EXPECT_TRUE(out.sent().empty());

  cb->copyText("merhaba");
  EXPECT_EQ(out.waitFor(1), std::vector<json>{text("merhaba")});

  cb->copyText("merhaba");  // same bytes again
  rounds(*cb);
  cb->clear();
  rounds(*cb);
  EXPECT_EQ(out.sent().size(), 1u);

  cb->copyText("merhaba");  // again after clearing: new to the loop
  EXPECT_EQ(out.waitFor(2).back(), text("merhaba"));

  const std::string png("\x89PNG\0\xff", 6);
  cb->set("with an image", png);
  EXPECT_EQ(out.waitFor(3).back(), text("with an image"));
  cb->copyImage(png);
  EXPECT_EQ(out.waitFor(4).back(), image(png));
  rounds(*cb);
  EXPECT_EQ(out.sent().size(), 4u);
}

TEST(ClipSync, SendsImagesUpToTheLimitAndNeverRetriesALargerOne) {
  auto cb = std::make_shared<FakeClipboard>();
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), kTick);

  const std::string atLimit(kMaxClipImage, '\x5a');
  cb->copyImage(atLimit);
  const std::vector<json> sent = out.waitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string url = sent[0]["image"];
  auto back = base64Decode(std::string_view(url).substr(url.find(',') + 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxClipImage);

  cb->copyImage(atLimit + "!");
  rounds(*cb, 5);
  EXPECT_EQ(out.sent().size(), 1u);
}

TEST(ClipSync, ApplyWritesIncomingContent) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string b64 = base64Encode(png);
  struct Case {
    const char* what;
    json msg;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"text", text("çay"), {"text:çay"}},
      {"image", json{{"t", "clip"}, {"image", "data:image/png;base64," + b64}}, {"png:" + png}},
      {"image without a prefix", json{{"t", "clip"}, {"image", b64}}, {"png:" + png}},
      {"another type is still PNG",
       json{{"t", "clip"}, {"image", "data:image/jpeg;base64," + b64}},
       {"png:" + png}},
      {"image wins over text", json{{"t", "clip"}, {"image", b64}, {"text", "x"}}, {"png:" + png}},
      {"empty image means text", json{{"t", "clip"}, {"image", ""}, {"text", "x"}}, {"text:x"}},
      {"neither: empty text", json{{"t", "clip"}}, {"text:"}},
      {"text not a text", json{{"t", "clip"}, {"text", 5}}, {"text:"}},
      {"bad base64", json{{"t", "clip"}, {"image", "data:image/png;base64,@@@"}}, {}},
      {"unpadded base64", json{{"t", "clip"}, {"image", "QUI"}}, {}},
      {"too large",
       json{{"t", "clip"}, {"image", base64Encode(std::string(kMaxClipImage + 1, 'a'))}},
       {}},
      {"largest",
       json{{"t", "clip"}, {"image", base64Encode(std::string(kMaxClipImage, 'a'))}},
       {"png:" + std::string(kMaxClipImage, 'a')}},
  };
  auto cb = std::make_shared<FakeClipboard>();
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), 1h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync->Apply(c.msg);
    EXPECT_EQ(cb->takeWrites(), c.writes);
  }
}

// The loop does not send back what the viewer just wrote, also when its rounds
// read the clipboard while a write is still under way, but does send what the
// host's user copies after it.
TEST(ClipSync, AppliedContentIsNotEchoed) {
  auto cb = std::make_shared<FakeClipboard>();
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), kTick);
  sync->Apply(text("from the viewer"));
  cb->slowWrites(10 * kTick);
  std::thread other([&] { sync->Apply(text("overlapping")); });
  sync->Apply(image("\x89PNG"));
  other.join();
  cb->slowWrites(0ms);
  rounds(*cb);
  EXPECT_TRUE(out.sent().empty());

  cb->copyText("from the host");
  EXPECT_EQ(out.waitFor(1), std::vector<json>{text("from the host")});
}

TEST(ClipSync, DisabledNeitherReadsNorWritesAndCatchesUpWhenEnabled) {
  auto cb = std::make_shared<FakeClipboard>();
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), kTick);
  rounds(*cb, 1);

  sync->SetEnabled(false);
  std::this_thread::sleep_for(4 * kTick);  // a round already under way may still finish
  const int reads = cb->reads();
  cb->copyText("copied while off");
  sync->Apply(text("ignored"));
  std::this_thread::sleep_for(20 * kTick);
  EXPECT_EQ(cb->reads(), reads);
  EXPECT_TRUE(cb->takeWrites().empty());
  EXPECT_TRUE(out.sent().empty());

  sync->SetEnabled(true);
  EXPECT_EQ(out.waitFor(1), std::vector<json>{text("copied while off")});
  sync->Apply(text("applied"));
  EXPECT_EQ(cb->takeWrites(), std::vector<std::string>{"text:applied"});
}

TEST(ClipSync, UnusableClipboardLeavesAWorkingRecord) {
  Outbox out;
  auto sync = ClipSync::Start(nullptr, out.fn(), kTick);
  sync->SetEnabled(false);
  sync->SetEnabled(true);
  sync->Apply(text("x"));
  sync->Stop();
  sync->Stop();
  EXPECT_TRUE(out.sent().empty());
}

TEST(ClipSync, StopEndsTheLoopAlsoFromInsideSend) {
  auto cb = std::make_shared<FakeClipboard>();
  Outbox out;
  auto sync = ClipSync::Start(cb, out.fn(), kTick);
  rounds(*cb, 1);
  sync->Stop();
  sync->Stop();
  std::this_thread::sleep_for(2 * kTick);
  const int reads = cb->reads();
  std::this_thread::sleep_for(20 * kTick);
  EXPECT_EQ(cb->reads(), reads);

  // The session that owns the synchroniser may be dropped by a send's
  // consequences: the loop must not touch the record afterwards.
  std::shared_ptr<ClipSync> owner;
  std::mutex mu;
  std::condition_variable cv;
  bool dropped = false;
  owner = ClipSync::Start(
      cb,
      [&](const json&) {
        std::shared_ptr<ClipSync> last;
        {
          std::lock_guard lock(mu);
          last = std::move(owner);
        }
        last.reset();  // let go here, on the loop's own thread
        // Notified under the lock: the test may end, and take mu and cv with
        // it, as soon as the loop's thread lets go of the lock.
        std::lock_guard lock(mu);
        dropped = true;
        cv.notify_all();
      },
      kTick);
  cb->copyText("last words");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return dropped; }));
}

// The shared clipboard is made once, on the first start, and used by every
// session; a factory that fails is not asked again.
TEST(ClipSync, SharedClipboardIsMadeOnce) {
  auto cb = std::make_shared<FakeClipboard>();
  int made = 0;
  ClipStarter start = sharedClipStarter([&]() -> Result<std::shared_ptr<Clipboard>> {
    ++made;
    return cb;
  });
  EXPECT_EQ(made, 0);
  Outbox out;
  auto first = start(out.fn());
  auto second = start(out.fn());
  first->Apply(text("one"));
  second->Apply(text("two"));
  EXPECT_EQ(cb->takeWrites(), (std::vector<std::string>{"text:one", "text:two"}));
  EXPECT_EQ(made, 1);

  int failed = 0;
  ClipStarter broken = sharedClipStarter([&]() -> Result<std::shared_ptr<Clipboard>> {
    ++failed;
    return std::unexpected(Error("no display"));
  });
  for (int i = 0; i < 2; ++i) broken(out.fn())->Apply(text("lost"));
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace qel
