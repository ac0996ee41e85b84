/*
 * Pins down how JSON text becomes an InputEvent, which type names count as input, and how key
 * names map to KeyId and back. The decoding test walks one table: each text is parsed, decoded and
 * compared with an event built by the helpers, or must be refused. An unknown type such as "move"
 * still decodes, while isInputType turns it down.
 */
#include "input/input_event.h"

#include <gtest/gtest.h>

#include "input/keymap.h"

namespace qel {
namespace {

struct DecodeCase {
  const char* text;
  std::optional<InputEvent> want;  // nullopt: the event must not decode
};

// Sets only the type, so members a case doesn't mention are compared at their defaults.
InputEvent ev(std::string t) {
  InputEvent e;
  e.t = std::move(t);
  return e;
}
InputEvent at(InputEvent e, std::optional<double> x, std::optional<double> y) {
  e.x = x;
  e.y = y;
  return e;
}

TEST(DecodeInputEvent, MembersTypesAndDefaults) {
  InputEvent md = ev("md");
  md.b = 2;
  InputEvent wh = at(ev("wh"), 0.5, 0.5);
  wh.dx = -3.5;
  wh.dy = 120;
  InputEvent kd = ev("kd");
  kd.c = "KeyA";
  InputEvent combo = ev("combo");
  combo.keys = {"ControlLeft", "KeyC"};
  InputEvent negB = ev("mu");
  negB.b = -1;

  // A number in b must be a JSON integer, so even 1.0 is refused. 4294967296 is 2^32 and would
  // turn into 0 if cut to 32 bits, so it has to fail instead.
  const DecodeCase kCases[] = {
      {R"({"t":"mm","x":0.25,"y":1})", at(ev("mm"), 0.25, 1)},
      {R"({"t":"mm","x":0.25})", at(ev("mm"), 0.25, std::nullopt)},
      {R"({"t":"mm","x":0.25,"y":null})", at(ev("mm"), 0.25, std::nullopt)},
      {R"({"t":"md","b":2})", md},
      {R"({"t":"mu","b":-1})", negB},
      {R"({"t":"wh","x":0.5,"y":0.5,"dx":-3.5,"dy":120})", wh},
      {R"({"t":"kd","c":"KeyA","extra":{"ignored":true}})", kd},
      {R"({"t":"kd","c":null,"b":null,"keys":null})", ev("kd")},
      {R"({"t":"combo","keys":["ControlLeft","KeyC"]})", combo},
      // Types are decoded whatever they say; dispatch decides what is known.
      {R"({"t":"move","x":0,"y":0})", at(ev("move"), 0, 0)},
      // Wrong JSON types fail the whole event.
      {R"({"t":"mm","x":"0.5","y":0.5})", std::nullopt},
      {R"({"t":"md","b":0.5})", std::nullopt},
      {R"({"t":"md","b":1.0})", std::nullopt},
      {R"({"t":"md","b":"1"})", std::nullopt},
      {R"({"t":"md","b":4294967296})", std::nullopt},
      {R"({"t":"md","b":-4294967296})", std::nullopt},
      {R"({"t":"wh","dy":true})", std::nullopt},
      {R"({"t":"kd","c":65})", std::nullopt},
      {R"({"t":"combo","keys":"KeyA"})", std::nullopt},
      {R"({"t":"combo","keys":["KeyA",1]})", std::nullopt},
      {R"({"x":0,"y":0})", std::nullopt},
      {R"({"t":7})", std::nullopt},
      {R"(["mm"])", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = decodeInputEvent(json::parse(c.text));
    // Stops here on a mismatch, since the comparison below dereferences both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().msg);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(InputTypes, AreExact) {
  for (const char* t : {"mm", "md", "mu", "wh", "kd", "ku", "combo"})
    EXPECT_TRUE(isInputType(t)) << t;
  for (const char* t : {"MM", "move", "", "combo ", "key"}) EXPECT_FALSE(isInputType(t)) << t;
}

TEST(KeyTable, EveryNameFindsItsOwnKeyAndNothingElseIsAKey) {
  // Adding or removing a row of QEL_KEYS means changing this number too.
  EXPECT_EQ(kKeyCount, 120u);
  for (size_t i = 0; i < kKeyCount; ++i) {
    auto k = static_cast<KeyId>(i);
    auto found = keyFromName(keyName(k));
    ASSERT_TRUE(found) << keyName(k);
    EXPECT_EQ(*found, k) << keyName(k);
  }
  // Case, trailing spaces and bare prefixes all matter: "Key" sorts just before "KeyA" but is no
  // key.
  for (const char* n : {"Fn", "Pause", "ScrollLock", "keya", "KEYA", "", "KeyA ", "Key"})
    EXPECT_FALSE(keyFromName(n)) << n;
}

}  // namespace
}  // namespace qel
