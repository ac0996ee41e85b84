/*
 * Drives an Input through JSON events and checks the exact calls that reach a fake injector, next
 * to the mapping from fractions of a screen to pixels. Most tests use a Rig: events are decoded,
 * handled against a screen, and the recorded calls are read back as strings. The later tests cover
 * state kept between events: what is still held, the count of handled events, and the exclusion
 * between threads.
 */
#include "input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_injector.h"

namespace qel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Calls = std::vector<std::string>;

// Rect's second corner lies one past the last pixel: x -1440 with width 1440 gives a right edge of
// 0.
Screen screenAt(int x, int y, int w, int h) {
  return makeScreen(0, Rect{{x, y}, {x + w, y + h}});
}

InputEvent decode(const char* text) {
  auto ev = decodeInputEvent(json::parse(text));
  EXPECT_TRUE(ev) << text;
  return ev.value_or(InputEvent{});
}

// An Input over a fake, with the fake kept at hand to read what was injected.
struct Rig {
  // Owned by input below through the unique_ptr, so it is not deleted here. It must be declared
  // first, because input's initializer reads it.
  test::FakeInjector* fake = new test::FakeInjector();
  Input input{std::unique_ptr<Injector>(fake)};

  Calls send(std::initializer_list<const char*> events,
             const Screen& s = screenAt(0, 0, 1920, 1080)) {
    for (const char* e : events) input.Handle(decode(e), s);
    // Take also empties the record, so each send returns only the calls made since the last one.
    return fake->Take();
  }
};

// A position is the screen's origin plus a fraction of its size: 0.25 of a 1200-pixel height gives
// 300. The far edge belongs to no pixel, so 1 on a width of 1920 becomes 1919 rather than 1920.
TEST(MapPointer, ClampsOntoTheScreen) {
  struct Case {
    double x, y;
    Rect r;
    Point want;
  } const kCases[] = {
      {0, 0, {{0, 0}, {1920, 1080}}, {0, 0}},
      {0.5, 0.5, {{0, 0}, {1920, 1080}}, {960, 540}},
      {1, 1, {{0, 0}, {1920, 1080}}, {1919, 1079}},
      {-0.5, 1.7, {{0, 0}, {1920, 1080}}, {0, 1079}},
      {0.5, 0.5, {{-1440, 0}, {0, 900}}, {-720, 450}},      // left of the primary
      {0.5, 0.25, {{1920, 0}, {3840, 1200}}, {2880, 300}},  // a second monitor to the right
      {0.99995, 0.99999, {{0, 0}, {1920, 1080}}, {1919, 1079}},
      {1, 0.99995, {{0, 0}, {20000, 20000}}, {19999, 19999}},  // wider than 10000
      {0.5, 0.5, {{100, 100}, {100, 100}}, {100, 100}},        // empty bounds
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(mapPointer(c.x, c.y, c.r), c.want);
  }
}

// Button and wheel events with a position move the pointer first and then act, and a combo
// releases its keys in reverse order of pressing. A missing b means button 0, and a move without y
// does nothing.
TEST(Input, EachEventInjectsWhatItSays) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> events;
    Calls want;
  } const kCases[] = {
      {"move", {R"({"t":"mm","x":0.5,"y":0.5})"}, {"move 960 540"}},
      {"move without y", {R"({"t":"mm","x":0.5})", R"({"t":"mm","x":0.5,"y":null})"}, {}},
      {"press in place", {R"({"t":"md"})"}, {"button 0 down"}},
      {"press at a point", {R"({"t":"md","b":2,"x":1,"y":0})"}, {"move 1919 0", "button 2 down"}},
      {"release", {R"({"t":"mu","b":1,"x":0,"y":1})"}, {"move 0 1079", "button 1 up"}},
      {"wheel in place", {R"({"t":"wh","dx":0,"dy":120})"}, {"wheel 0 120"}},
      {"wheel at a point", {R"({"t":"wh","x":0,"y":0,"dy":-2.5})"}, {"move 0 0", "wheel 0 -2.5"}},
      {"key",
       {R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"},
       {"key KeyA down", "key KeyA up"}},
      {"unknown key", {R"({"t":"kd","c":"Fn"})", R"({"t":"ku","c":"Pause"})"}, {}},
      {"combo",
       {R"({"t":"combo","keys":["ControlLeft","KeyC"]})"},
       {"key ControlLeft down", "key KeyC down", "key KeyC up", "key ControlLeft up"}},
      {"combo of eight types six",
       {R"({"t":"combo","keys":["F1","F2","F3","F4","F5","F6","F7","F8"]})"},
       {"key F1 down", "key F2 down", "key F3 down", "key F4 down", "key F5 down", "key F6 down",
        "key F6 up", "key F5 up", "key F4 up", "key F3 up", "key F2 up", "key F1 up"}},
      {"combo skips unknown keys",
       {R"({"t":"combo","keys":["Fn","KeyV"]})"},
       {"key KeyV down", "key KeyV up"}},
      {"not an input type", {R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"MM","x":0,"y":0})"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.send(c.events), c.want);
  }
}

TEST(Input, PositionsLandOnTheGivenScreen) {
  Rig rig;
  EXPECT_THAT(rig.send({R"({"t":"mm","x":0.5,"y":0.5})"}, screenAt(-1440, 0, 1440, 900)),
              ElementsAre("move -720 450"));
  EXPECT_THAT(rig.send({R"({"t":"md","x":0.5,"y":0.5})"}, screenAt(1920, 0, 1920, 1200)),
              ElementsAre("move 2880 600", "button 0 down"));
}

TEST(Input, ReleaseAllLetsGoOfWhatIsStillHeldOnce) {
  Rig rig;
  rig.fake->RemoveKey(KeyId::IntlYen);
  // The calls returned are dropped, which leaves the record empty before ReleaseAll.
  rig.send({
      R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})",
      R"({"t":"kd","c":"Fn"})",       // unknown: never held
      R"({"t":"kd","c":"IntlYen"})",  // not on this keyboard: never held
      R"({"t":"md","b":2})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
      R"({"t":"combo","keys":["MetaLeft","KeyV"]})",  // typed whole: nothing stays held
  });
  rig.input.ReleaseAll();
  EXPECT_THAT(rig.fake->Take(), UnorderedElementsAre("key ShiftLeft up", "button 2 up"));
  rig.input.ReleaseAll();
  EXPECT_THAT(rig.fake->Take(), IsEmpty());
}

TEST(Input, CountsAcceptedEventsOnlyWhileInjectionIsAvailable) {
  Rig rig;
  // The counter is not tied to one Input, so it is compared with its earlier value, not with zero.
  uint64_t before = handledInputEvents();
  // Counted whether or not anything is injected.
  rig.send({R"({"t":"mm","x":0.5})", R"({"t":"kd","c":"Fn"})", R"({"t":"nope"})"});
  EXPECT_EQ(handledInputEvents(), before + 3);

  rig.fake->SetAvailable(false);
  EXPECT_THAT(rig.send({R"({"t":"mm","x":0.5,"y":0.5})", R"({"t":"kd","c":"KeyA"})"}), IsEmpty());
  EXPECT_EQ(handledInputEvents(), before + 3);
  rig.input.ReleaseAll();  // nothing was recorded as held while unavailable
  rig.fake->SetAvailable(true);
  // Had KeyA been recorded as held, this call would now inject its release; the one above could
  // stay silent just because injection was off.
  rig.input.ReleaseAll();
  EXPECT_THAT(rig.fake->Take(), IsEmpty());
}

TEST(Input, WithoutAnInjectorEverythingIsIgnored) {
  Input input(nullptr);
  uint64_t before = handledInputEvents();
  input.Handle(decode(R"({"t":"kd","c":"KeyA"})"), screenAt(0, 0, 100, 100));
  input.ReleaseAll();
  EXPECT_EQ(handledInputEvents(), before);
}

// One event's calls never interleave with another's or with ReleaseAll's,
// whichever threads they come from.
TEST(Input, EventsAreInjectedOneAtATime) {
  Rig rig;
  const Screen s = screenAt(0, 0, 1920, 1080);
  const char* combos[] = {R"({"t":"combo","keys":["ControlLeft","KeyC"]})",
                          R"({"t":"combo","keys":["AltLeft","Tab"]})"};
  constexpr int kRounds = 300;
  {
    // Leaving this block joins the jthreads, so the record is read only after the last call.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) rig.input.Handle(decode(combos[t]), s);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        rig.input.Handle(decode(R"({"t":"kd","c":"ShiftLeft"})"), s);
        rig.input.Handle(decode(R"({"t":"md","b":2})"), s);
        // Combos release their own keys before another thread gets a turn, so this finds just
        // ShiftLeft and button 2 held.
        rig.input.ReleaseAll();
      }
    });
  }
  Calls calls = rig.fake->Take();
  // Two threads make 300 combos of 4 calls each, 2400; the third makes 2 presses and 2 releases a
  // round, 1200; 3600 in all.
  ASSERT_EQ(calls.size(), 2u * kRounds * 4 + kRounds * 4);
  for (size_t i = 0; i < calls.size();) {
    SCOPED_TRACE(i);
    // A lone press is a whole event, so a combo from another thread may follow it.
    if (calls[i] == "key ShiftLeft down" || calls[i] == "button 2 down") {
      i += 1;
    } else if (calls[i] == "key ShiftLeft up") {  // ReleaseAll: keys, then buttons
      ASSERT_EQ(calls[i + 1], "button 2 up");
      i += 2;
    } else {
      // Anything but ControlLeft is taken for the AltLeft combo, so a stray call fails the first
      // check below.
      bool ctrl = calls[i] == "key ControlLeft down";
      std::string first = ctrl ? "ControlLeft" : "AltLeft", second = ctrl ? "KeyC" : "Tab";
      ASSERT_EQ(calls[i], "key " + first + " down");
      ASSERT_EQ(calls[i + 1], "key " + second + " down");
      ASSERT_EQ(calls[i + 2], "key " + second + " up");
      ASSERT_EQ(calls[i + 3], "key " + first + " up");
      i += 4;
    }
  }
}

}  // namespace
}  // namespace qel
