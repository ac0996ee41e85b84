#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/error.h"

namespace qel {

using json = nlohmann::json;

// Lenient readers of message members: a missing or ill-typed member never
// fails a handler.
// str: the member as text, empty when missing or not a text.
std::string str(const json& msg, std::string_view key);
// obj: the member as an object, an empty object when missing or not an object.
json obj(const json& msg, std::string_view key);
// num: the member as a number, 0 when missing or not a number.
double num(const json& msg, std::string_view key);

// A number from a remote peer as a whole number within [lo, hi]; nullopt
// when it is not finite, has a fraction or lies outside (where a cast
// would be undefined or wrap around). The one way remote numbers become
// integers:
//   auto id = wholeNumber(num(msg, "id"), 0, UINT32_MAX);
//   if (!id) return;  // the message is dropped
std::optional<int64_t> wholeNumber(double v, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX);

// Compact JSON text of a message; invalid UTF-8 is replaced, never thrown.
std::string dumpJSON(const json& msg);
// Deepest nesting of objects and arrays parseJSON accepts. Every document
// this system reads is a few levels deep; a deeper one comes from a hostile
// or broken peer, and copying, printing or comparing it would recurse once
// per level and could overflow the stack.
inline constexpr int kMaxJSONDepth = 64;

// Parses a text as JSON; an error for anything that is not JSON or that
// nests objects and arrays more than kMaxJSONDepth deep. The parse itself
// never recurses, whatever the text.
Result<json> parseJSON(std::string_view text);

// n bytes from a cryptographically secure generator seeded by the system;
// an error when the generator cannot deliver them (a device secret,
// password or nonce made of anything else would be predictable).
Result<std::vector<uint8_t>> randomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits, first byte first.
Result<std::string> randomHex(size_t n);

// Fills out[0..n) with secure random bytes; false when it cannot.
using RandomSource = bool (*)(uint8_t* out, size_t n);
// Replaces the process's random source (tests make it fail); null restores
// the system's. Returns the one it replaced. Any thread.
RandomSource setRandomSource(RandomSource source);

std::string toHex(const uint8_t* data, size_t n);
std::string toHex(const std::vector<uint8_t>& bytes);

// The computer's name without a trailing ".local".
std::string hostName();
// The rule hostName applies to the system's answer.
std::string stripLocalSuffix(const std::string& name);

// Standard Base64 with padding.
std::string base64Encode(const uint8_t* data, size_t n);
std::string base64Encode(std::string_view bytes);
// Strict standard Base64 (padding required, no whitespace).
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

// Lowercase hex of HMAC-SHA256(key, msg).
std::string hmacSha256Hex(std::string_view key, std::string_view msg);
// Lowercase hex of SHA-1.
std::string sha1Hex(std::string_view data);

// Constant-time equality of two texts: runs over every byte of equal-length
// inputs; different lengths are unequal.
[[nodiscard]] bool equalConstantTime(std::string_view a, std::string_view b);

// Creates path and any missing parents, each new one with mode; true when
// path is a directory afterwards.
[[nodiscard]] bool makeDirs(const std::string& path, unsigned mode);

// Value of an environment variable, empty when unset.
std::string env(const char* name);

// Milliseconds since the Unix epoch (wall clock).
int64_t unixMillis();

}  // namespace qel
