#include "server/id_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/backend.h"
#include "shell/util.h"

namespace qel::server {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

Result<void> WriteFileAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("yazılamadı: " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("yazılamadı: " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("kaydedilemedi: " + path);
  }
  // The rename itself survives a crash only once the folder is on disk.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<IdStore> IdStore::Open(const std::string& dir, size_t maxDevices) {
  IdStore s;
  s.dir_ = dir;
  s.maxDevices_ = std::max<size_t>(1, maxDevices);
  if (dir.empty()) {
    s.key_ = serviceRandomHex(32);
    return s;
  }
  if (!makeDirs(dir, 0700)) return fail("veri klasörü oluşturulamadı: " + dir);
  const std::string keyPath = dir + "/id-key";
  if (auto key = readFile(keyPath)) {
    while (!key->empty() && (key->back() == '\n' || key->back() == ' ')) key->pop_back();
    if (!isHex(*key, 64)) return fail("anahtar dosyası bozuk: " + keyPath);
    s.key_ = *key;
  } else {
    s.key_ = serviceRandomHex(32);
    if (auto r = WriteFileAtomically(keyPath, s.key_ + "\n"); !r) return std::unexpected(r.error());
  }
  if (auto text = readFile(dir + "/devices.json")) {
    auto doc = parseJSON(*text);
    if (!doc || !doc->is_object()) return fail("cihaz dosyası okunamadı: " + dir + "/devices.json");
    const json devices = obj(*doc, "devices");
    for (const auto& [hash, e] : devices.items()) {
      const std::string id = str(e, "id");
      if (!isHex(hash, 64) || !WellFormedId(id) || s.hashById_.count(id)) continue;
      s.byHash_[hash] = Entry{id, static_cast<int64_t>(num(e, "seen"))};
      s.hashById_[id] = hash;
    }
  }
  return s;
}

std::string IdStore::HashOf(const std::string& secret) const {
  return hmacSha256Hex(key_, secret);
}

Result<std::string> IdStore::Assign(const std::string& secret, const std::string& wanted,
                                    int64_t nowSeconds) {
  const std::string hash = HashOf(secret);
  if (auto it = byHash_.find(hash); it != byHash_.end()) {
    it->second.seen = nowSeconds;
    return it->second.id;
  }
  std::string id = wanted;
  if (!WellFormedId(id) || hashById_.count(id)) {
    do id = RandomId();
    while (hashById_.count(id));
  }
  if (byHash_.size() >= maxDevices_ && !evictOldest())
    return fail("cihaz tablosu bağlı cihazlarla dolu");
  byHash_[hash] = Entry{id, nowSeconds};
  hashById_[id] = hash;
  if (auto r = save(); !r) {
    byHash_.erase(hash);
    hashById_.erase(id);
    return std::unexpected(r.error());
  }
  return id;
}

bool IdStore::evictOldest() {
  auto oldest = byHash_.end();
  for (auto it = byHash_.begin(); it != byHash_.end(); ++it)
    if (!it->second.online && (oldest == byHash_.end() || it->second.seen < oldest->second.seen))
      oldest = it;
  if (oldest == byHash_.end()) return false;
  hashById_.erase(oldest->second.id);
  byHash_.erase(oldest);
  return true;
}

void IdStore::SetOnline(const std::string& id, bool online, int64_t nowSeconds) {
  auto h = hashById_.find(id);
  if (h == hashById_.end()) return;
  Entry& e = byHash_.at(h->second);
  e.online = online;
  e.seen = nowSeconds;
}

Result<void> IdStore::save() const {
  if (dir_.empty()) return ok();
  json devices = json::object();
  for (const auto& [hash, e] : byHash_) devices[hash] = {{"id", e.id}, {"seen", e.seen}};
  return WriteFileAtomically(dir_ + "/devices.json", dumpJSON(json{{"devices", devices}}) + "\n");
}

}  // namespace qel::server
