/*
 * Turns one parsed control message into an InputEvent or an error. The decoder checks the object
 * and its "t" itself, then hands the other members to typed readers, which write through their out
 * parameter only on success, so the struct's defaults survive a missing member. Only JSON types
 * and the range of int are judged: a button 9 or an x of 7.5 decodes and is left to the
 * dispatcher.
 */
#include "input/input_event.h"

#include <limits>

namespace qel {
namespace {

// The member, or null when the message lacks it or holds null there: both
// mean "use the default".
const json* member(const json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || it->is_null()) return nullptr;
  // Points into msg, so it is valid only while msg lives unchanged.
  return &*it;
}

Result<void> readNumber(const json& msg, const char* key, double& out) {
  const json* v = member(msg, key);
  if (!v) return ok();
  if (!v->is_number()) return fail(std::string("\"") + key + "\" sayı değil");
  out = v->get<double>();
  return ok();
}

Result<void> readOptional(const json& msg, const char* key, std::optional<double>& out) {
  double d = 0;
  // readNumber also succeeds on a missing member; without this test an absent "x" would become 0,
  // the left edge.
  if (!member(msg, key)) return ok();
  if (auto r = readNumber(msg, key, d); !r) return r;
  out = d;
  return ok();
}

Result<void> readText(const json& msg, const char* key, std::string& out) {
  const json* v = member(msg, key);
  if (!v) return ok();
  if (!v->is_string()) return fail(std::string("\"") + key + "\" metin değil");
  out = v->get<std::string>();
  return ok();
}

// An integral JSON number within int. A fraction ("b": 0.5) or an integral
// value written as a fraction ("b": 1.0) is not an integer on the wire.
Result<void> readInt(const json& msg, const char* key, int& out) {
  const json* v = member(msg, key);
  if (!v) return ok();
  // Tested before the signed case: 18446744073709551615 read as int64_t would wrap to -1 and pass
  // the range check below.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return fail(std::string("\"") + key + "\" aralık dışında");
    out = static_cast<int>(u);
    return ok();
  }
  if (!v->is_number_integer()) return fail(std::string("\"") + key + "\" tamsayı değil");
  auto i = v->get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    return fail(std::string("\"") + key + "\" aralık dışında");
  out = static_cast<int>(i);
  return ok();
}

Result<void> readTexts(const json& msg, const char* key, std::vector<std::string>& out) {
  const json* v = member(msg, key);
  if (!v) return ok();
  if (!v->is_array()) return fail(std::string("\"") + key + "\" liste değil");
  // Gathered aside so that a bad later element leaves out untouched.
  std::vector<std::string> names;
  names.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(std::string("\"") + key + "\" metin olmayan öğe içeriyor");
    names.push_back(e.get<std::string>());
  }
  out = std::move(names);
  return ok();
}

}  // namespace

// decodeInputEvent does not consult this list; a type outside it still decodes.
bool isInputType(std::string_view t) {
  return t == "mm" || t == "md" || t == "mu" || t == "wh" || t == "kd" || t == "ku" || t == "combo";
}

Result<InputEvent> decodeInputEvent(const json& msg) {
  if (!msg.is_object()) return std::unexpected(Error("girdi olayı nesne değil"));
  const json* t = member(msg, "t");
  if (!t || !t->is_string()) return std::unexpected(Error("girdi olayının türü yok"));
  InputEvent ev;
  ev.t = t->get<std::string>();
  // The braced list runs every reader, left to right, before the first result is examined; with
  // "x" and "b" both wrong, the error is the one for "x".
  for (auto r :
       {readOptional(msg, "x", ev.x), readOptional(msg, "y", ev.y), readInt(msg, "b", ev.b),
        readNumber(msg, "dx", ev.dx), readNumber(msg, "dy", ev.dy), readText(msg, "c", ev.c),
        readTexts(msg, "keys", ev.keys)}) {
    if (!r) return std::unexpected(r.error());
  }
  return ev;
}

}  // namespace qel
