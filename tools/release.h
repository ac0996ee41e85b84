#pragma once

// Publishing an update: the manifest "versions.json" for one platform's ZIP
// and its Ed25519 signature "versions.json.sig", signed with the publisher's
// private key. The key never enters the repository: a publisher keeps it,
// and tests make their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/error.h"

namespace qel::release {

// A new Ed25519 private key in PEM (PKCS #8).
Result<std::string> newPrivateKeyPem();
// The public half of a PEM private key as 44 characters of standard Base64,
// the form the host takes in QEL_UPDATE_KEY.
Result<std::string> publicKeyBase64(std::string_view pem);
// The standard Base64 of the Ed25519 signature of data.
Result<std::string> signBase64(std::string_view pem, std::string_view data);

// The manifest text naming one archive for one platform key.
std::string manifestText(const std::string& version, const std::string& platform,
                         const std::string& file, const std::string& sha256, int64_t size);

// Lowercase hexadecimal SHA-256 of a file and its size.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
Result<FileDigest> digestFile(const std::string& path);

// Writes "versions.json" and "versions.json.sig" into outDir for the ZIP at
// zipPath, which the manifest names by its file name (so the ZIP belongs in
// the same folder of the service's "/indir/").
Result<void> writeRelease(const std::string& zipPath, const std::string& version,
                          const std::string& platform, std::string_view pem,
                          const std::string& outDir);

}  // namespace qel::release
