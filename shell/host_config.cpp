/*
 * Builds one HostConfig by laying each source over the one before it, starting from the built-in
 * update key. File entries, the command line and the environment all pass through setValue, which
 * checks a value before storing it. The first error ends the load and the half-filled
 * configuration is discarded with it. A successful result takes effect only through useHostConfig,
 * which copies it into a process-wide object that hostConfig returns by reference; nothing locks
 * that object, so it has to be set before other threads read it.
 */
#include "shell/host_config.h"

#include <glib.h>

#include <cstring>
#include <memory>

#include "shell/init.h"
#include "shell/util.h"

namespace qel {
namespace {

constexpr const char* kGroup = "host";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// The URL's scheme (lower case) when it parses with a host and neither a
// query nor a fragment; empty otherwise.
std::string schemeOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  const char* host = g_uri_get_host(uri);
  const bool whole = host && *host && !g_uri_get_query(uri) && !g_uri_get_fragment(uri);
  // The scheme is copied into a string before the unref below frees the memory it points into.
  std::string scheme = whole ? g_uri_get_scheme(uri) : "";
  g_uri_unref(uri);
  return scheme;
}

// Checks one value and stores it; the error names where it came from.
Result<void> setValue(HostConfig& c, std::string_view key, std::string value,
                      const std::string& source) {
  // What is wrong first: the window's status line shows the start.
  auto bad = [&](const char* what) {
    // The lambda reads value by reference, so it has to be called before value is moved into the
    // configuration.
    return fail("\"" + std::string(key) + "\" değeri \"" + value + "\" geçersiz: " + what +
                "; kaynak: " + source);
  };
  if (key == "server") {
    const std::string s = schemeOf(value);
    if (s != "wss" && s != "ws")
      return bad("wss:// ile başlayan bir adres olmalı, ör. wss://destek.example.net/ws");
    c.server = std::move(value);
  } else if (key == "update-url") {
    const std::string s = schemeOf(value);
    if (s != "https" && s != "http")
      return bad("https:// ile başlayan bir adres olmalı, ör. https://destek.example.net");
    while (value.ends_with('/')) value.pop_back();
    c.updateBase = std::move(value);
  } else if (key == "update-key") {
    auto raw = base64Decode(value);
    // The size must match exactly, because the copy below fills a fixed array: 44 Base64
    // characters with one "=" give 32 bytes, while "AAAA" gives 3 and is refused.
    if (!raw || raw->size() != c.updateKey.size())
      return bad("44 karakterlik Base64 bir Ed25519 açık anahtarı olmalı (qel-release yazar)");
    std::memcpy(c.updateKey.data(), raw->data(), raw->size());
  } else {
    return fail("bilinmeyen ayar \"" + std::string(key) + "\"; kaynak: " + source);
  }
  return ok();
}

Result<void> readFileInto(HostConfig& c, const std::string& path) {
  std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
  GError* err = nullptr;
  if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err)) {
    // Asked before err is freed. Only a file that doesn't exist is skipped; a directory or a
    // syntax error is reported.
    const bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string msg = err ? err->message : "okunamadı";
    if (err) g_error_free(err);
    if (missing) return ok();
    return fail("ayar dosyası okunamadı: " + msg + "; kaynak: " + path);
  }
  gsize groups = 0;
  gchar** names = g_key_file_get_groups(kf.get(), &groups);
  std::string other;
  // The comparison is case-sensitive, so [Host] counts as unknown. With several unknown groups the
  // last one is named.
  for (gsize i = 0; i < groups; ++i)
    if (std::strcmp(names[i], kGroup) != 0) other = names[i];
  g_strfreev(names);
  if (!other.empty())
    return fail("bilinmeyen bölüm [" + other + "], yalnızca [host] olabilir; kaynak: " + path);
  gsize count = 0;
  // Without a [host] group this returns null and count stays 0, so the loop is skipped and the
  // file changes nothing.
  gchar** keys = g_key_file_get_keys(kf.get(), kGroup, &count, nullptr);
  Result<void> r = ok();
  // Testing r stops at the first bad entry, yet still reaches the release of keys below.
  for (gsize i = 0; r && i < count; ++i) {
    gchar* v = g_key_file_get_string(kf.get(), kGroup, keys[i], nullptr);
    // g_strstrip trims in place and returns the same pointer; setValue gets its own copy, so v can
    // be freed afterwards.
    r = setValue(c, keys[i], v ? g_strstrip(v) : "", path);
    g_free(v);
  }
  g_strfreev(keys);
  return r;
}

HostConfig& current() {
  static HostConfig config;
  return config;
}

}  // namespace

Result<HostConfig> loadHostConfig(const std::vector<std::string>& files,
                                  std::string_view serverArg) {
  HostConfig c;
  auto builtin = base64Decode(kBuiltinUpdateKey);
  if (!builtin || builtin->size() != c.updateKey.size())
    return fail("yerleşik güncelleme anahtarı bozuk");
  std::memcpy(c.updateKey.data(), builtin->data(), builtin->size());

  for (const auto& f : files)
    if (auto r = readFileInto(c, f); !r) return std::unexpected(r.error());
  if (!serverArg.empty())
    if (auto r = setValue(c, "server", std::string(serverArg), "--server"); !r)
      return std::unexpected(r.error());
  constexpr std::pair<const char*, const char*> kEnv[] = {
      {"QEL_SERVER", "server"}, {"QEL_UPDATE_URL", "update-url"}, {"QEL_UPDATE_KEY", "update-key"}};
  for (const auto& [name, key] : kEnv) {
    std::string v = env(name);
    // An empty variable counts as unset, so it can't clear a value from a file.
    if (v.empty()) continue;
    if (auto r = setValue(c, key, std::move(v), std::string(name) + " ortam değişkeni"); !r)
      return std::unexpected(r.error());
  }
  // Checked last, since any of the sources may supply the server.
  if (c.server.empty())
    return fail(std::string("sinyal sunucusu ayarlanmamış: ") + kSystemHostConfig +
                " dosyasına [host] altında server=wss://SUNUCU/ws yazın ya da --server=URL verin");
  return c;
}

void useHostConfig(const HostConfig& config) {
  current() = config;
  setUpdateKey(config.updateKey);
}

const HostConfig& hostConfig() {
  return current();
}

}  // namespace qel
