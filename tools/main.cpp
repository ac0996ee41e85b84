// qel-release: what a publisher runs to offer an update.
//
//   qel-release --new-key=KEY.pem
//       writes a new Ed25519 private key (mode 0600) and prints its public
//       half, the value hosts are built with or given in QEL_UPDATE_KEY;
//   qel-release --zip=FILE.zip --version=1.5.10 --key=KEY.pem [--platform=linux]
//       writes versions.json and versions.json.sig beside the ZIP: serve
//       that folder as the signaling service's "/indir/" (--indir).

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/release.h"

namespace {

std::string option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return {};
}

int usage() {
  std::fputs(
      "kullanım:\n"
      "  qel-release --new-key=ANAHTAR.pem\n"
      "  qel-release --zip=DOSYA.zip --version=SÜRÜM --key=ANAHTAR.pem [--platform=linux]\n",
      stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "qel-release: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string newKey = option(argc, argv, "new-key");
  if (!newKey.empty()) {
    auto pem = qel::release::newPrivateKeyPem();
    if (!pem) return fail(pem.error().msg);
    const mode_t old = ::umask(077);
    std::ofstream out(newKey, std::ios::binary | std::ios::trunc);
    out << *pem;
    out.close();
    ::umask(old);
    if (!out) return fail("yazılamadı: " + newKey);
    auto pub = qel::release::publicKeyBase64(*pem);
    if (!pub) return fail(pub.error().msg);
    std::printf("%s\n", pub->c_str());
    return 0;
  }

  const std::string zip = option(argc, argv, "zip");
  const std::string version = option(argc, argv, "version");
  const std::string keyPath = option(argc, argv, "key");
  std::string platform = option(argc, argv, "platform");
  if (platform.empty()) platform = "linux";
  if (zip.empty() || version.empty() || keyPath.empty()) return usage();
  std::ifstream in(keyPath, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in) return fail("okunamadı: " + keyPath);
  std::string dir = std::filesystem::path(zip).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto r = qel::release::writeRelease(zip, version, platform, pem.str(), dir); !r)
    return fail(r.error().msg);
  std::printf("%s/versions.json\n%s/versions.json.sig\n", dir.c_str(), dir.c_str());
  return 0;
}
