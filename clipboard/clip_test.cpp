#include "clipboard/clip.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clip_outbox.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeClipboard;

using Outbox = test::ClipOutbox;

// A synchroniser's surroundings: its timer on a manual sequence, its reads on
// a one-thread pool, so the test decides when a round runs and knows when it
// has finished.
class Rig {
 public:
  std::shared_ptr<ClipSync> start(ClipSync::SendFn send = nullptr) {
    auto sync = ClipSync::Start(cb, send ? std::move(send) : out.fn(), seq, pool);
    settle();
    return sync;
  }
  // Moves time on by n polling periods; each round has finished on return.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      seq.AdvanceBy(ClipSync::kInterval);
      settle();
    }
  }
  // Waits until the pool has run everything posted before (one thread: in
  // posting order).
  void settle() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    ASSERT_TRUE(pool.TryPost([done] { done->set_value(); }));
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the pool is stuck";
  }

  // A round still under way when a test drops its synchroniser keeps it
  // alive and may still send: the pool goes (and joins) first, before the
  // outbox, the clipboard and the sequence its rounds use.
  Outbox out;
  std::shared_ptr<FakeClipboard> cb = std::make_shared<FakeClipboard>();
  ManualClock clock;
  ManualSequence seq{clock, "clip"};
  BlockingPool pool{"clip-test", 1, 8};
};

json text(const std::string& t) {
  return json{{"t", "clip"}, {"text", t}};
}
json image(const std::string& png) {
  return json{{"t", "clip"}, {"image", "data:image/png;base64," + base64Encode(png)}};
}

TEST(ReadClip, KeysTextOverImageAndEmpty) {
  FakeClipboard cb;
  EXPECT_EQ(readClip(cb).key, "empty");

  cb.CopyText("abc");
  ClipContent c = readClip(cb);
  EXPECT_EQ(c.key, "t:a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(c.text, "abc");
  EXPECT_TRUE(c.image.empty());

  const std::string png("\x89PNG\r\n\x1a\n\0\1", 10);
  cb.CopyImage(png);
  c = readClip(cb);
  EXPECT_EQ(c.key, "i:" + sha1Hex(png));
  EXPECT_EQ(c.image, png);
  EXPECT_TRUE(c.text.empty());

  cb.Set("both", png);
  EXPECT_EQ(readClip(cb).text, "both");

  cb.FailReads(true);
  EXPECT_EQ(readClip(cb).key, "empty");
}

// Both reads of a round share one deadline two seconds away, so an owner that
// does not answer costs the round two seconds, not two seconds per read.
TEST(ReadClip, TextAndImageReadsShareOneDeadline) {
  FakeClipboard cb;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(readClip(cb).key, "empty");  // no text: the image is read too
  const auto after = std::chrono::steady_clock::now();
  std::vector<ClipDeadline> d = cb.ReadDeadlines();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], d[1]);
  EXPECT_GE(d[0], before + 2s);
  EXPECT_LE(d[0], after + 2s);
}

// What the host's user copies reaches the viewer once, except what was there
// before the session and a clipboard that became empty.
TEST(ClipSync, SendsEachNewLocalContentOnce) {
  Rig rig;
  rig.cb->CopyText("before the session");
  auto sync = rig.start();
  rig.tick(3);
  EXPECT_TRUE(rig.out.sent().empty());

  rig.cb->CopyText("merhaba");
  rig.tick();
  EXPECT_EQ(rig.out.sent(), std::vector<json>{text("merhaba")});

  rig.cb->CopyText("merhaba");  // same bytes again
  rig.tick(2);
  rig.cb->Clear();
  rig.tick(2);
  EXPECT_EQ(rig.out.sent().size(), 1u);

  rig.cb->CopyText("merhaba");  // again after clearing: new to the loop
  rig.tick();
  const std::string png("\x89PNG\0\xff", 6);
  rig.cb->Set("with an image", png);
  rig.tick();
  rig.cb->CopyImage(png);
  rig.tick(3);
  EXPECT_EQ(rig.out.sent(), (std::vector<json>{text("merhaba"), text("merhaba"),
                                               text("with an image"), image(png)}));
}

// One round per period of the sequence's clock, not of the wall clock.
TEST(ClipSync, PollsOncePerIntervalOfItsClock) {
  Rig rig;
  auto sync = rig.start();
  const int first = rig.cb->reads();
  EXPECT_EQ(first, 1);  // the start's own read
  rig.seq.AdvanceBy(ClipSync::kInterval - 1ms);
  rig.settle();
  EXPECT_EQ(rig.cb->reads(), first);
  rig.seq.AdvanceBy(1ms);
  rig.settle();
  EXPECT_EQ(rig.cb->reads(), first + 1);
  rig.tick(4);
  EXPECT_EQ(rig.cb->reads(), first + 5);
}

TEST(ClipSync, SendsImagesUpToTheLimitAndNeverRetriesALargerOne) {
  Rig rig;
  auto sync = rig.start();

  const std::string atLimit(kMaxClipImage, '\x5a');
  rig.cb->CopyImage(atLimit);
  rig.tick();
  const std::vector<json> sent = rig.out.sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string url = sent[0]["image"];
  auto back = base64Decode(std::string_view(url).substr(url.find(',') + 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxClipImage);

  rig.cb->CopyImage(atLimit + "!");
  rig.tick(5);
  EXPECT_EQ(rig.out.sent().size(), 1u);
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
  Rig rig;
  auto sync = rig.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync->Apply(c.msg);
    EXPECT_EQ(rig.cb->TakeWrites(), c.writes);
  }
}

// The loop does not send back what the viewer just wrote, also when its rounds
// read the clipboard while a write is still under way (whichever way the
// threads interleave), but does send what the host's user copies after it.
TEST(ClipSync, AppliedContentIsNotEchoed) {
  Rig rig;
  auto sync = rig.start();
  sync->Apply(text("from the viewer"));
  rig.tick();
  rig.cb->SlowWrites(30ms);
  std::thread other([&] { sync->Apply(text("overlapping")); });
  std::thread another([&] { sync->Apply(image("\x89PNG")); });
  for (int i = 0; i < 20; ++i) rig.tick();
  other.join();
  another.join();
  rig.cb->SlowWrites(0ms);
  rig.tick(2);
  EXPECT_TRUE(rig.out.sent().empty());

  rig.cb->CopyText("from the host");
  rig.tick();
  EXPECT_EQ(rig.out.sent(), std::vector<json>{text("from the host")});
}

TEST(ClipSync, DisabledNeitherReadsNorWritesAndCatchesUpWhenEnabled) {
  Rig rig;
  auto sync = rig.start();
  rig.tick();

  sync->SetEnabled(false);
  const int reads = rig.cb->reads();
  rig.cb->CopyText("copied while off");
  sync->Apply(text("ignored"));
  rig.tick(5);
  EXPECT_EQ(rig.cb->reads(), reads);
  EXPECT_TRUE(rig.cb->TakeWrites().empty());
  EXPECT_TRUE(rig.out.sent().empty());

  sync->SetEnabled(true);
  rig.tick();
  EXPECT_EQ(rig.out.sent(), std::vector<json>{text("copied while off")});
  sync->Apply(text("applied"));
  EXPECT_EQ(rig.cb->TakeWrites(), std::vector<std::string>{"text:applied"});
}

// Switched off from the start, what was there before the session is still
// recorded once, so switching on later does not send it.
TEST(ClipSync, WhatWasThereAtTheStartIsNeverSentEvenWhenStartedOff) {
  Rig rig;
  rig.cb->CopyText("before the session");
  auto sync = ClipSync::Start(rig.cb, rig.out.fn(), rig.seq, rig.pool);
  sync->SetEnabled(false);
  rig.settle();
  rig.tick(2);
  sync->SetEnabled(true);
  rig.tick(2);
  EXPECT_TRUE(rig.out.sent().empty());
}

TEST(ClipSync, UnusableClipboardLeavesAWorkingRecord) {
  Rig rig;
  auto sync = ClipSync::Start(nullptr, rig.out.fn(), rig.seq, rig.pool);
  EXPECT_FALSE(rig.seq.HasPending());  // nothing to poll
  sync->SetEnabled(false);
  sync->SetEnabled(true);
  sync->Apply(text("x"));
  sync->Stop();
  sync->Stop();
  EXPECT_TRUE(rig.out.sent().empty());
}

TEST(ClipSync, StopEndsPolling) {
  Rig rig;
  auto sync = rig.start();
  rig.tick();
  sync->Stop();
  sync->Stop();
  const int reads = rig.cb->reads();
  rig.tick(5);
  EXPECT_EQ(rig.cb->reads(), reads);
  EXPECT_EQ(rig.seq.RunUntilIdle(), 0);
}

// A session that ends while a round is sending must be able to rely on the
// round being over once Stop returns; a Stop or the last owner letting go
// from inside the round's own send must not wait for itself.
TEST(ClipSync, StopWaitsForARoundInProgressButNotFromInsideIt) {
  Rig rig;
  std::promise<void> inSend, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  auto sync = rig.start([&](const json&) {
    if (!std::exchange(first, false)) return;
    inSend.set_value();
    (void)released.wait_for(5s);
  });
  rig.cb->CopyText("slow to send");
  rig.seq.AdvanceBy(ClipSync::kInterval);  // the round now runs on the pool
  ASSERT_EQ(inSend.get_future().wait_for(5s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { sync->Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop did not wait";
  release.set_value();
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);

  Rig inside;
  std::shared_ptr<ClipSync> self;
  self = inside.start([&](const json&) { self->Stop(); });
  inside.cb->CopyText("stop from send");
  inside.tick();  // returns: the Stop inside did not wait for its own round
  EXPECT_EQ(inside.seq.RunUntilIdle(), 0);

  // The session that owns the synchroniser may be dropped by a send's
  // consequences: the record then ends on the pool's thread, after its
  // round, and nothing touches it afterwards.
  Rig dropped;
  std::shared_ptr<ClipSync> owner;
  std::weak_ptr<ClipSync> watch;
  owner = dropped.start([&](const json&) { owner.reset(); });
  watch = owner;
  dropped.cb->CopyText("last words");
  dropped.tick();
  EXPECT_TRUE(watch.expired());
  dropped.tick(3);
}

// Forwards to a manual sequence and counts what is asked of it after the
// test says that Stop has returned. A clock read from another thread waits a
// moment for that word, so a round that reaches the sequence just after it
// is marked over is caught reaching it after Stop.
class WatchedSequence final : public Sequence {
 public:
  explicit WatchedSequence(ManualSequence& inner) : inner_(inner) {}

  void Post(std::function<void()> task) override {
    note();
    inner_.Post(std::move(task));
  }
  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    note();
    return inner_.PostDelayed(delay, std::move(task));
  }
  bool IsCurrent() const override { return inner_.IsCurrent(); }
  const Clock& GetClock() const override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock lock(mu_);
      (void)cv_.wait_for(lock, 200ms, [this] { return stopReturned_; });
    }
    note();
    return inner_.GetClock();
  }
  const std::string& Name() const override { return inner_.Name(); }

  void StopReturned() {
    {
      std::lock_guard lock(mu_);
      stopReturned_ = true;
    }
    cv_.notify_all();
  }
  int UsesAfterStop() const {
    std::lock_guard lock(mu_);
    return usesAfterStop_;
  }

 private:
  void note() const {
    std::lock_guard lock(mu_);
    if (stopReturned_) ++usesAfterStop_;
  }

  ManualSequence& inner_;
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopReturned_ = false;      // guarded by mu_
  mutable int usesAfterStop_ = 0;  // guarded by mu_
};

// The session's sequence may be gone as soon as Stop returns, also when Stop
// waited for a round: the round schedules its successor before it counts as
// over.
TEST(ClipSync, NothingUsesTheSequenceOnceStopReturns) {
  Rig rig;
  WatchedSequence seq(rig.seq);
  std::promise<void> inSend, release;
  std::shared_future<void> released = release.get_future().share();
  auto sync = ClipSync::Start(
      rig.cb,
      [&](const json&) {
        inSend.set_value();
        (void)released.wait_for(5s);
      },
      seq, rig.pool);
  rig.settle();
  rig.cb->CopyText("sent as the session ends");
  rig.seq.AdvanceBy(ClipSync::kInterval);
  ASSERT_EQ(inSend.get_future().wait_for(5s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] {
    sync->Stop();
    seq.StopReturned();
  });
  release.set_value();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  rig.settle();
  EXPECT_EQ(seq.UsesAfterStop(), 0);
}

// The shared clipboard is made once, on the first start, and used by every
// session; a factory that fails is not asked again.
TEST(ClipSync, SharedClipboardIsMadeOnce) {
  Rig rig;
  auto cb = rig.cb;
  int made = 0;
  ClipStarter start = sharedClipStarter(
      [&]() -> Result<std::shared_ptr<Clipboard>> {
        ++made;
        return cb;
      },
      rig.seq, rig.pool);
  EXPECT_EQ(made, 0);
  Outbox& out = rig.out;
  auto first = start(out.fn());
  auto second = start(out.fn());
  first->Apply(text("one"));
  second->Apply(text("two"));
  EXPECT_EQ(cb->TakeWrites(), (std::vector<std::string>{"text:one", "text:two"}));
  EXPECT_EQ(made, 1);

  int failed = 0;
  ClipStarter broken = sharedClipStarter(
      [&]() -> Result<std::shared_ptr<Clipboard>> {
        ++failed;
        return std::unexpected(Error("no display"));
      },
      rig.seq, rig.pool);
  for (int i = 0; i < 2; ++i) broken(out.fn())->Apply(text("lost"));
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace qel
