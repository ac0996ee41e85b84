/*
 * Makes the files that offer an update: it hashes an archive, names it in a JSON manifest and
 * signs that text with an Ed25519 key. writeRelease runs the steps in order and writes nothing
 * until digest and signature are ready, so a failure before then leaves an earlier release
 * untouched. Keys are passed as PEM text and parsed again by readKey for each use.
 */
#include "tools/release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "shell/util.h"

namespace qel::release {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Result<PKey> readKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
           &EVP_PKEY_free);
  // The PEM reader takes other key types as well, such as RSA, so the type is checked here for
  // both callers.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return fail("Ed25519 özel anahtarı okunamadı");
  return key;
}

// Written beside path under a temporary name and renamed over it: a server
// sending the old file meanwhile keeps sending the old file whole, and a
// reader never sees half of the new one.
Result<void> writeText(const std::string& path, const std::string& text) {
  // Staying in the same folder keeps the rename within one file system, where it is atomic; the
  // process id keeps two running publishers from sharing a temporary file.
  const std::string tmp = path + ".yeni-" + std::to_string(::getpid());
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code ec;
  // Tested after close(), which flushes: a full disk shows up here, before the old file is
  // replaced.
  if (out) std::filesystem::rename(tmp, path, ec);
  if (!out || ec) {
    std::filesystem::remove(tmp, ec);
    return fail("yazılamadı: " + path);
  }
  return ok();
}

}  // namespace

Result<std::string> newPrivateKeyPem() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("anahtar üretilemedi");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the memory BIO and have no terminating zero, so they are copied by length
  // before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> publicKeyBase64(std::string_view pem) {
  auto key = readKey(pem);
  if (!key) return std::unexpected(key.error());
  uint8_t raw[32];
  size_t len = sizeof raw;
  // A raw Ed25519 public key has 32 bytes, which Base64 turns into 11 groups of 4 characters, 44
  // in all.
  if (EVP_PKEY_get_raw_public_key(key->get(), raw, &len) != 1 || len != sizeof raw)
    return fail("açık anahtar alınamadı");
  return base64Encode(raw, len);
}

Result<std::string> signBase64(std::string_view pem, std::string_view data) {
  auto key = readKey(pem);
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  uint8_t sig[64];
  size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; it also takes the data in a single
  // call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const uint8_t*>(data.data()),
                     data.size()) != 1)
    return fail("imzalanamadı");
  return base64Encode(sig, len);
}

std::string manifestText(const std::string& version, const std::string& platform,
                         const std::string& file, const std::string& sha256, int64_t size) {
  // Version 1.5.10 for "linux" nests as lite.version = "1.5.10" and lite.files.linux = {file,
  // sha256, size}.
  const json m = {
      {"lite",
       {{"version", version},
        {"files", {{platform, {{"file", file}, {"sha256", sha256}, {"size", size}}}}}}}};
  // The final newline is part of the signed text, so the file must be written exactly as returned.
  return m.dump(2) + "\n";
}

Result<FileDigest> digestFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail("okunamadı: " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  FileDigest d;
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // Counted from the bytes that were hashed, so size and digest describe the same content.
    d.size += static_cast<int64_t>(n);
  }
  // fread gives 0 both at the end and on an error; without this check a partly read file would get
  // a valid-looking digest.
  if (std::ferror(f.get())) return fail("okunamadı: " + path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  d.sha256 = toHex(md, len);
  return d;
}

Result<void> writeRelease(const std::string& zipPath, const std::string& version,
                          const std::string& platform, std::string_view pem,
                          const std::string& outDir) {
  auto d = digestFile(zipPath);
  if (!d) return std::unexpected(d.error());
  const std::string file = std::filesystem::path(zipPath).filename().string();
  const std::string manifest = manifestText(version, platform, file, d->sha256, d->size);
  auto sig = signBase64(pem, manifest);
  if (!sig) return std::unexpected(sig.error());
  if (auto w = writeText(outDir + "/versions.json", manifest); !w) return w;
  // This newline follows the Base64 text and is not covered by the signature.
  return writeText(outDir + "/versions.json.sig", *sig + "\n");
}

}  // namespace qel::release
