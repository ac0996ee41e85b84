/*
 * Drives a ControlChannel from both ends without a real connection. Received texts go in through
 * OnText and come out as lines in a recording handler; sent messages are read back from a fake
 * data channel. A hand-moved clock lets the expiry of half-received messages be tested without
 * waiting. The tests cover decoding, joining of split messages, the limits on what is held
 * meanwhile, and splitting on the way out, ending with the hello message.
 */
#include "session/control_channel.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fake_peer.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

// Writes down every message the channel hands over, one line each.
class RecordingHandler : public CtlHandler {
 public:
  // Only the event's type and "c" are written down, so these tests say nothing about its other
  // members.
  void Handle(const CtlInput& m) override { add("input " + m.event.t + " " + m.event.c); }
  void Handle(const CtlBye&) override { add("bye"); }
  void Handle(const CtlChat& m) override { add("chat " + m.text); }
  // Dumps the whole message rather than its text, so a member that should have been filtered out
  // shows up as a difference.
  void Handle(const CtlClip& m) override { add("clip " + dumpJSON(*m.msg)); }
  void Handle(const CtlClipMode& m) override { add("clip-mode " + std::to_string(m.on)); }
  void Handle(const CtlSelectScreen& m) override { add("screen " + m.id); }
  void Handle(const CtlRefreshScreens&) override { add("refresh"); }
  void Handle(const CtlQuality& m) override { add("quality " + m.name); }
  void Handle(const CtlRelease&) override { add("release"); }
  void Handle(const CtlBlockLocal& m) override { add("block " + std::to_string(m.on)); }

  // Empties the record as it returns it, so a second Take in the same test sees only what arrived
  // since the first.
  std::vector<std::string> Take() { return std::exchange(got_, {}); }

 private:
  void add(std::string line) { got_.push_back(std::move(line)); }
  std::vector<std::string> got_;
};

// One channel with everything it is built from. `ctl` has to stay the last member: members are
// built in declaration order and destroyed in reverse, so the data channel, handler and clock
// exist before it and outlive it.
struct Rig {
  explicit Rig(CtlLimits limits = {}) : ctl(dc, handler, clock, limits) {}

  std::shared_ptr<test::FakeDataChannel> dc = std::make_shared<test::FakeDataChannel>("ctl");
  RecordingHandler handler;
  ManualClock clock;
  ControlChannel ctl;

  std::vector<std::string> receive(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) ctl.OnText(t);
    return handler.Take();
  }
};

// Builds the wire form of one piece: "i" counts from 0 and "n" is the number of pieces. The
// numbers are signed so that cases can send negative ones, and dumpJSON escapes `d`, which may
// therefore be any fragment of JSON.
std::string piece(int64_t id, int64_t i, int64_t n, const std::string& d) {
  return dumpJSON(json{{"t", "~part"}, {"id", id}, {"i", i}, {"n", n}, {"d", d}});
}

using Lines = std::vector<std::string>;

TEST(ControlChannel, EachTypeIsDecodedLenientlyAndRoutedOnce) {
  struct Case {
    std::string text;
    Lines want;
  } const kCases[] = {
      {R"({"t":"kd","c":"KeyA"})", {"input kd KeyA"}},
      {R"({"t":"mm","x":"1","y":0})", {}},  // an input event that does not decode
      {R"({"t":"MM","x":0,"y":0})", {}},    // types are exact
      {R"({"t":"move"})", {}},
      {R"({"t":"bye","reason":"whatever"})", {"bye"}},
      {R"({"t":"chat","text":"merhaba"})", {"chat merhaba"}},
      {R"({"t":"chat","text":5})", {"chat "}},
      {R"({"t":"clip","text":"a"})", {R"(clip {"t":"clip","text":"a"})"}},
      // Only the members the clipboard reads travel on.
      {R"({"t":"clip","image":"data:,AA==","text":1,"x":[[[]]]})",
       {R"(clip {"image":"data:,AA==","t":"clip"})"}},
      {R"({"t":"clip-mode","on":true})", {"clip-mode 1"}},
      {R"({"t":"clip-mode","on":"true"})", {"clip-mode 0"}},
      {R"({"t":"clip-mode"})", {"clip-mode 0"}},
      {R"({"t":"screen","id":"screen:1"})", {"screen screen:1"}},
      {R"({"t":"screens-refresh"})", {"refresh"}},
      {R"({"t":"quality","q":"speed"})", {"quality speed"}},
      {R"({"t":"quality","q":1})", {"quality "}},
      {R"({"t":"release"})", {"release"}},
      {R"({"t":"block-local","on":"true"})", {"block 0"}},
      {R"({"t":"block-local","on":true})", {"block 1"}},
      {R"({"t":"elevate"})", {}},
      {R"({"t":5})", {}},
      {R"([{"t":"bye"}])", {}},
      {"not json", {}},
      // Refused at parse time, before anything could copy or walk it.
      {R"({"t":"clip","text":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {}},
  };
  for (const auto& c : kCases) {
    Rig rig;
    // The text is cut in the failure output because the last case carries 200,000 brackets.
    EXPECT_EQ(rig.receive({c.text}), c.want) << c.text.substr(0, 80);
  }
}

// Lines are expected in order of completion, not of opening: in the first case id 1 opens first,
// but id 2 gets its last piece first, so "ikinci" precedes "birinci".
TEST(ControlChannel, PiecesAreJoinedByIdAndLeniently) {
  const std::string a = R"({"t":"chat","text":"birinci"})", b = R"({"t":"chat","text":"ikinci"})";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Lines want;
  } const kCases[] = {
      {"interleaved, each under its own id",
       {piece(1, 0, 2, a.substr(0, 10)), piece(2, 0, 2, b.substr(0, 5)),
        piece(2, 1, 2, b.substr(5)), piece(1, 1, 2, a.substr(10))},
       {"chat ikinci", "chat birinci"}},
      // Completion follows the arriving piece's own "i" and "n", even with
      // earlier slots empty: here the last piece alone is a whole message.
      {"last piece alone", {piece(3, 2, 3, a)}, {"chat birinci"}},
      {"missing piece: the joined text does not parse",
       {piece(4, 0, 3, a.substr(0, 10)), piece(4, 2, 3, a.substr(20))},
       {}},
      // An index outside the entry stores nothing but still completes it.
      {"index out of range", {piece(5, 0, 2, b), piece(5, 7, 8, "garbage")}, {"chat ikinci"}},
      {"negative index",
       {piece(6, -1, 2, "x"), piece(6, 0, 2, b), piece(6, 1, 2, "")},
       {"chat ikinci"}},
      {"a piece inside a piece", {piece(7, 0, 1, piece(8, 0, 1, a))}, {}},
      {"no pieces", {piece(9, 0, 0, a)}, {}},
      {"absurd count", {piece(10, 0, 1e12, a)}, {}},
      // Numbers that are not whole, or beyond any integer, drop the piece
      // (a cast of them would be undefined behaviour).
      {"id beyond any integer",
       {R"({"t":"~part","id":1e300,"i":0,"n":1,"d":"{\"t\":\"release\"}"})"},
       {}},
      {"fractional count",
       {R"({"t":"~part","id":11,"i":0,"n":1.5,"d":"{\"t\":\"release\"}"})"},
       {}},
      {"index beyond any integer",
       {R"({"t":"~part","id":12,"i":-1e300,"n":1,"d":"{\"t\":\"release\"}"})"},
       {}},
      {"lowest count", {R"({"t":"~part","id":13,"i":0,"n":-9.3e18,"d":"x"})"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case, so pieces left open by one cannot fill or complete a message in
    // the next.
    Rig rig;
    for (const auto& t : c.texts) rig.ctl.OnText(t);
    EXPECT_EQ(rig.handler.Take(), c.want);
  }
}

// A viewer cannot open reassemblies without end.
TEST(ControlChannel, OpenReassembliesAreBounded) {
  Rig rig;
  // Each piece is the first of two, so none completes and every place stays taken.
  for (size_t id = 0; id < kMaxPartsOpen; ++id) rig.ctl.OnText(piece(int64_t(id), 0, 2, "{"));
  // Even a message whole in one piece needs a place while others fill them all. The id must not be
  // among those opened above, or it would complete that entry instead.
  rig.ctl.OnText(piece(999, 0, 1, R"({"t":"release"})"));  // one too many: refused
  EXPECT_TRUE(rig.handler.Take().empty());
  // Id 0 already holds "{", so this makes {"t":"bye"} and the same piece refused before now gets
  // through.
  rig.ctl.OnText(piece(0, 1, 2, R"("t":"bye"})"));  // completing one frees a place
  rig.ctl.OnText(piece(999, 0, 1, R"({"t":"release"})"));
  EXPECT_EQ(rig.handler.Take(), (Lines{"bye", "release"}));
}

// Memory held for split messages is bounded in bytes, per message and in
// all, and reassemblies that stop growing make room again. Small limits
// show it; the product's are far larger.
TEST(ControlChannel, ReassemblyBytesAreBoundedAndIdleOnesExpire) {
  // In order: 100 bytes for one message, 250 for all open ones together, and 30 seconds without a
  // new piece.
  const CtlLimits limits{100, 250, std::chrono::seconds(30)};
  const std::string open = R"({"t":"chat","text":")";  // 20 bytes
  const std::string close = "\"}";
  const std::string half(40, 'a');  // open + half: 60 bytes
  struct Case {
    const char* name;
    std::function<void(Rig&)> run;
    Lines want;
  } const kCases[] = {
      {"one message of exactly its bound joins",
       [&](Rig& rig) {
         // 60 + 38 + 2 bytes make exactly 100, so the bound itself is still allowed.
         rig.ctl.OnText(piece(1, 0, 3, open + half));
         rig.ctl.OnText(piece(1, 1, 3, std::string(38, 'b')));
         rig.ctl.OnText(piece(1, 2, 3, close));
       },
       {"chat " + half + std::string(38, 'b')}},
      {"one byte more drops it",
       [&](Rig& rig) {
         // 60 + 39 is 99 and still fits; the closing two bytes make 101, so the message is lost at
         // its last piece.
         rig.ctl.OnText(piece(1, 0, 3, open + half));
         rig.ctl.OnText(piece(1, 1, 3, std::string(39, 'b')));
         rig.ctl.OnText(piece(1, 2, 3, close));
       },
       {}},
      {"a piece sent again replaces its bytes",
       [&](Rig& rig) {
         // Counted anew each time, five copies would be 300 bytes and break both bounds; replaced,
         // they stay at 60.
         for (int k = 0; k < 5; ++k) rig.ctl.OnText(piece(1, 0, 2, open + half));
         rig.ctl.OnText(piece(1, 1, 2, close));
       },
       {"chat " + half}},
      {"all incomplete ones together are bounded",
       [&](Rig& rig) {
         // Four fit under the total, a fifth does not: its entry goes, the
         // others stay and still complete.
         for (int64_t id = 1; id <= 5; ++id) rig.ctl.OnText(piece(id, 0, 2, open + half));
         // The close for id 5 finds no start, so it completes as a lone last piece whose text is
         // not JSON and gives no line.
         for (int64_t id = 1; id <= 5; ++id) rig.ctl.OnText(piece(id, 1, 2, close));
       },
       Lines(4, "chat " + half)},
      {"completed messages give their bytes back",
       [&](Rig& rig) {
         // Twenty messages of 62 bytes pass 1,200 bytes in all, which fits under 250 only if each
         // completion releases its share.
         for (int64_t id = 1; id <= 20; ++id) {
           rig.ctl.OnText(piece(id, 0, 2, open + half));
           rig.ctl.OnText(piece(id, 1, 2, close));
         }
       },
       Lines(20, "chat " + half)},
      {"stale reassemblies make room for new ones",
       [&](Rig& rig) {
         for (int64_t id = 0; id < int64_t(kMaxPartsOpen); ++id)
           rig.ctl.OnText(piece(id, 0, 2, "{"));
         // Advances by exactly the idle time, so an entry counts as stale on reaching the limit,
         // not only after passing it.
         rig.clock.Advance(limits.idle);
         rig.ctl.OnText(piece(100, 0, 1, R"({"t":"release"})"));
         rig.ctl.OnText(piece(0, 1, 2, R"("t":"bye"})"));  // its start was dropped
       },
       {"release"}},
      {"a growing reassembly is not stale",
       [&](Rig& rig) {
         rig.ctl.OnText(piece(1, 0, 3, "{"));
         // Two waits of 29 seconds add up to 58, well past the limit of 30. The message survives
         // because its age runs from the latest piece, not from the first.
         rig.clock.Advance(limits.idle - std::chrono::seconds(1));
         rig.ctl.OnText(piece(1, 1, 3, R"("t":)"));
         rig.clock.Advance(limits.idle - std::chrono::seconds(1));
         rig.ctl.OnText(piece(1, 2, 3, R"("bye"})"));
       },
       {"bye"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(limits);
    c.run(rig);
    EXPECT_EQ(rig.handler.Take(), c.want);
  }
}

TEST(ControlChannel, ChatIsCutToWhatTheWindowCanShow) {
  std::string text;
  while (text.size() < kMaxChatBytes + 10) text += "ğ";  // two bytes each
  // With an even bound, every two-byte character now starts at an odd offset. For a bound of 8,
  // one would cover bytes 7 and 8, so the cut moves back to 7: one byte less than the bound, as
  // expected below.
  text.insert(0, "x");  // so that the bound falls inside a character
  Rig rig;
  auto got = rig.receive({dumpJSON(json{{"t", "chat"}, {"text", text}})});
  ASSERT_EQ(got.size(), 1u);
  // The 5 is the handler's own "chat " prefix.
  EXPECT_EQ(got[0].size(), 5 + kMaxChatBytes - 1);
  EXPECT_EQ(got[0].substr(5), text.substr(0, kMaxChatBytes - 1));
}

TEST(ControlChannel, LongMessagesGoInPiecesThatJoinBackExactly) {
  Rig sender;
  // A send before the channel opens is refused, not queued: nothing may appear in the sent list.
  EXPECT_FALSE(sender.ctl.Send(json{{"t", "chat"}, {"text", "x"}}));  // not open yet
  EXPECT_TRUE(sender.dc->sent().empty());
  sender.dc->Open();

  // {"t":"chat","text":"..."} is 22 bytes around the text.
  auto sizedChat = [](size_t bytes) {
    // `bytes` must be at least 22, or the unsigned subtraction wraps around.
    return json{{"t", "chat"}, {"text", std::string(bytes - 22, 'a')}};
  };
  ASSERT_EQ(dumpJSON(sizedChat(60000)).size(), 60000u);
  ASSERT_TRUE(sender.ctl.Send(sizedChat(60000)));
  ASSERT_EQ(sender.dc->sent().size(), 1u);
  EXPECT_EQ(json::parse(sender.dc->sent()[0].str())["t"], "chat");

  // One byte over the limit splits the message into 60000 bytes and 1, and the sole byte left is
  // the closing brace.
  ASSERT_TRUE(sender.ctl.Send(sizedChat(60001)));
  auto sent = sender.dc->sent();
  ASSERT_EQ(sent.size(), 3u);
  json p0 = json::parse(sent[1].str()), p1 = json::parse(sent[2].str());
  EXPECT_EQ(p0["n"], 2);
  EXPECT_EQ(p0["id"], p1["id"]);
  EXPECT_EQ(p0["d"].get<std::string>().size(), 60000u);
  EXPECT_EQ(p1["d"], "}");

  // Multi-byte characters across the cuts come back byte for byte on a
  // receiving channel.
  std::string text;
  // Seven bytes a round. After the 20 bytes that open the message, the first cut at 60000 would
  // fall two bytes into a "€".
  for (int i = 0; i < 40000; ++i) text += "ğ€ş";
  const json clip{{"t", "clip"}, {"text", text}};
  ASSERT_TRUE(sender.ctl.Send(clip));
  Rig receiver;
  sent = sender.dc->sent();
  ASSERT_GT(sent.size(), 5u);
  // Entries 0 to 2 belong to the two chats above; the clip's pieces start at 3.
  for (size_t i = 3; i < sent.size(); ++i) receiver.ctl.OnText(sent[i].str());
  const auto got = receiver.handler.Take();
  // Compared as a bool so that a failure does not print some 280,000 bytes twice.
  EXPECT_TRUE(got == Lines{"clip " + dumpJSON(clip)}) << "not joined back byte for byte";
}

TEST(ControlChannel, SplitRespectsCharacters) {
  EXPECT_EQ(splitUTF8(std::string(60000, 'a'), 60000).size(), 1u);
  auto two = splitUTF8(std::string(60001, 'a'), 60000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "ğ€";  // 2- and 3-byte characters
  auto pieces = splitUTF8(text, 60000);
  std::string joined;
  for (auto& p : pieces) {
    EXPECT_LE(p.size(), 60000u);
    // Continuation bytes in UTF-8 have the form 10xxxxxx, so their top two bits give 0x80; a piece
    // starting with one would have been cut inside a character.
    EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80);  // starts a character
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

TEST(ControlChannel, HelloListsNoScreensAsAnEmptyList) {
  // The last two arguments, the lock's state and its error, come back as "on" and "error" under
  // "block"; a null error stays present as null.
  json hello = HelloMessage({}, "", false, false, false, nullptr);
  EXPECT_EQ(hello["screens"], json::array());
  EXPECT_EQ(hello["block"], json::parse(R"({"on":false,"error":null})"));
}

}  // namespace
}  // namespace qel
