/*
 * Converts between raw input and checked values: JSON members fall back to defaults, numbers pass
 * a range check, and malformed JSON or Base64 becomes an error. The remaining helpers wrap
 * OpenSSL, GLib and the standard library for digests, random bytes, host name, directories,
 * environment and clock. The only state that changes here is the pointer to the random source;
 * randomHex draws through randomBytes, so a replaced source affects both. Digests and random bytes
 * become text through the same toHex.
 */
#include "shell/util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qel {

std::string str(const json& msg, std::string_view key) {
  if (!msg.is_object()) return {};
  auto it = msg.find(key);
  // get would throw on another type, so the type is tested first: a member holding 5 reads as
  // empty text.
  if (it == msg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json obj(const json& msg, std::string_view key) {
  if (msg.is_object()) {
    auto it = msg.find(key);
    // This copies the whole member, so the result stays valid after msg is gone.
    if (it != msg.end() && it->is_object()) return *it;
  }
  return json::object();
}

double num(const json& msg, std::string_view key) {
  if (!msg.is_object()) return 0;
  auto it = msg.find(key);
  // Integers count as numbers too, but as doubles those beyond 2^53 may be rounded.
  if (it == msg.end() || !it->is_number()) return 0;
  return it->get<double>();
}

std::optional<int64_t> wholeNumber(double v, int64_t lo, int64_t hi) {
  // 2^63 is exact as a double; every finite double below it in magnitude
  // converts to int64_t without undefined behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  // These tests must precede the cast, which is undefined for values out of range. The bounds
  // differ because -2^63 is INT64_MIN itself, while 2^63 is one past INT64_MAX.
  if (!std::isfinite(v) || std::trunc(v) != v || v < -kTwo63 || v >= kTwo63) return std::nullopt;
  const auto i = static_cast<int64_t>(v);
  // Compared as integers, since a limit such as INT64_MAX has no exact double.
  if (i < lo || i > hi) return std::nullopt;
  return i;
}

std::string dumpJSON(const json& msg) {
  return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> parseJSON(std::string_view text) {
  // The callback sees each container open with the number of containers
  // around it; refusing there keeps anything deeper out of the tree, and
  // the flag fails the whole document.
  bool tooDeep = false;
  auto depthLimit = [&tooDeep](int depth, json::parse_event_t event, json&) {
    // The outermost container has depth 0, so the 64th level arrives with 63 and passes, and the
    // 65th arrives with 64 and is refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  json j = json::parse(text, depthLimit, /*allow_exceptions=*/false);
  // Tested first, so a text that is both too deep and malformed is reported as too deep.
  if (tooDeep) return fail("JSON çok derin");
  if (j.is_discarded()) return fail("geçersiz JSON");
  return j;
}

namespace {

// OpenSSL's generator is seeded from the system's source and fails only
// when that source cannot be read at all.
bool systemRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int count, so large requests go in parts of at most 2^30 bytes.
    const int part = static_cast<int>(std::min<size_t>(n, 1 << 30));
    if (RAND_bytes(out, part) != 1) return false;
    out += part;
    n -= static_cast<size_t>(part);
  }
  return true;
}

// Atomic because one thread may replace the source while another draws from it.
std::atomic<RandomSource> randomSource{&systemRandom};

}  // namespace

RandomSource setRandomSource(RandomSource source) {
  // Null is never stored, so randomBytes can call the pointer without a check.
  return randomSource.exchange(source ? source : &systemRandom);
}

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  // On failure the zero-filled buffer is dropped, not returned. A request for 0 bytes succeeds
  // without asking the source.
  if (n > 0 && !randomSource.load()(out.data(), n)) return fail("rastgele sayı kaynağı okunamadı");
  return out;
}

std::string toHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xAF gives "a", then "f".
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  return toHex(bytes.data(), bytes.size());
}

Result<std::string> randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return toHex(*bytes);
}

std::string stripLocalSuffix(const std::string& name) {
  static const std::string suffix = ".local";
  // The length test must come first: it guarantees at least 6 characters, so the subtraction
  // cannot wrap. "local" has 5 and stays as it is.
  if (name.size() > 5 && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      name.size() >= suffix.size()) {
    return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::string hostName() {
  return stripLocalSuffix(g_get_host_name());
}

std::string base64Encode(const uint8_t* data, size_t n) {
  // Four characters per started group of three bytes: 5 bytes give 4 * (7 / 3) = 8. The NUL that
  // EVP_EncodeBlock appends falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  // EVP_DecodeBlock accepts whitespace and does not tell the padding apart,
  // so the form is checked here first.
  if (text.size() % 4 != 0) return fail("geçersiz Base64");
  auto isB64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places, so pad never exceeds 2.
      if (i + 2 < text.size()) return fail("geçersiz Base64");
      ++pad;
    } else if (pad > 0 || !isB64(c)) {
      return fail("geçersiz Base64");
    }
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  if (!text.empty()) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return fail("geçersiz Base64");
  }
  // EVP_DecodeBlock counts padding as zero bytes: "aGVsbG8=" decodes to 6, and dropping 1 leaves
  // the 5 of "hello".
  out.resize(out.size() - pad);
  return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return toHex(md, len);
}

std::string sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return toHex(md, sizeof md);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool makeDirs(const std::string& path, unsigned mode) {
  return !path.empty() && g_mkdir_with_parents(path.c_str(), static_cast<int>(mode)) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null; callers cannot tell unset from empty.
  return v ? std::string(v) : std::string();
}

int64_t unixMillis() {
  using namespace std::chrono;
  // The wall clock can be set back, so differences between two readings may be negative.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qel
