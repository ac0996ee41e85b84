/*
 * Checks a signed update manifest and turns it into at most one update to offer. checkUpdate
 * fetches the manifest, then its signature, and stops at the first fetch that fails. readManifest
 * verifies the exact bytes before parsing them, so no field of an unverified document is read. An
 * empty optional is a success with nothing to offer, which callers must keep apart from an error.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <memory>

#include "shell/util.h"
#include "update/version_compare.h"

namespace qel::update {
namespace {

constexpr const char* kBadSignature = "versions.json imzası doğrulanamadı";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // Both indexes are inclusive, hence the + 1: for " ab\n", b is 1 and the last match is 2, so two
  // characters remain.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool verifyEd25519(const PublicKey& key, std::string_view data, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest type is null because Ed25519 hashes the message itself; OpenSSL rejects a separate
  // digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a valid signature. OpenSSL may report an error as a negative value, which a plain
  // truth test would accept.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

Result<std::optional<UpdateInfo>> readManifest(std::string_view manifest, std::string_view sigText,
                                               const CheckParams& p) {
  auto sig = base64Decode(trimSpace(sigText));
  if (!sig ||
      !verifyEd25519(p.key, manifest,
                     std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size())))
    return fail(kBadSignature);
  auto doc = parseJSON(manifest);
  if (!doc) return std::unexpected(doc.error());
  const json lite = obj(*doc, "lite");
  const json files = obj(lite, "files");
  if (!files.contains(p.platform) || !files[p.platform].is_object()) return std::nullopt;
  const json& entry = files[p.platform];
  const std::string version = str(lite, "version");
  const std::string file = str(entry, "file");
  if (file.empty() || !newerVersion(version, p.current)) return std::nullopt;
  return UpdateInfo{.version = version,
                    .url = p.base + "/indir/" + file,
                    .sha256 = str(entry, "sha256"),
                    .size = static_cast<int64_t>(num(entry, "size"))};
}

Result<std::optional<UpdateInfo>> checkUpdate(const CheckParams& p, const HttpLimits& limits) {
  auto manifest = fetchSmall(p.base + "/indir/versions.json", limits);
  if (!manifest) return std::unexpected(manifest.error());
  auto sig = fetchSmall(p.base + "/indir/versions.json.sig", limits);
  if (!sig) return std::unexpected(sig.error());
  return readManifest(*manifest, *sig, p);
}

}  // namespace qel::update
