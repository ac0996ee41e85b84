/*
 * Keeps one process-wide 32-byte key in a function-local static: initProcess fills it from the
 * decoded built-in text, setUpdateKey overwrites it in place, and updateKey returns a reference to
 * that same storage.
 */
#include "shell/init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/log.h"
#include "shell/util.h"

namespace qel {
namespace {

std::array<uint8_t, 32>& keyRef() {
  static std::array<uint8_t, 32> key{};
  return key;
}

[[noreturn]] void fatal(const std::string& msg) {
  logLine(msg);
  std::_Exit(1);
}

}  // namespace

std::vector<uint8_t> mustB64(std::string_view text) {
  auto r = base64Decode(text);
  if (!r) fatal("ölümcül hata: geçersiz Base64: " + std::string(text));
  return *r;
}

void initProcess() {
  std::vector<uint8_t> key = mustB64(kBuiltinUpdateKey);
  // The copy below reads exactly 32 bytes, so any other decoded length must stop here.
  if (key.size() != 32) fatal("ölümcül hata: güncelleme anahtarı 32 bayt değil");
  std::memcpy(keyRef().data(), key.data(), 32);
}

void setUpdateKey(const std::array<uint8_t, 32>& key) {
  keyRef() = key;
}

const std::array<uint8_t, 32>& updateKey() {
  return keyRef();
}

}  // namespace qel
