#include "server/id_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "server/backend.h"
#include "shell/log.h"
#include "shell/task.h"
#include "shell/util.h"

namespace qel::server {

namespace {

using Hash = IdStore::Hash;

constexpr std::string_view kHeader = "qel-devices 1";
// A device seen again within this time of its last line gets no new line:
// a host that reconnects in a loop must not grow the log by the second.
constexpr int64_t kSeenResolution = 60;
// Roughly the length of one "+" line, for the size the table needs on disk.
constexpr size_t kLineBytes = 98;
// A log is never compacted below this size.
constexpr size_t kCompactSlack = 64 * 1024;
// After a failed write, the whole table is written again this much later.
constexpr std::chrono::seconds kRetry{10};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

bool hashFromHex(std::string_view s, Hash& out) {
  if (!isHex(s, 64)) return false;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return true;
}

std::optional<uint32_t> idNumber(std::string_view id) {
  uint32_t v = 0;
  if (!WellFormedId(std::string(id))) return std::nullopt;
  std::from_chars(id.data(), id.data() + id.size(), v);
  return v;
}

std::string check(std::string_view line) {
  gchar* sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(line.data()), line.size());
  std::string r(sum, 8);
  g_free(sum);
  return r;
}

void appendLine(std::string& out, const std::string& body) {
  out += body;
  out += ' ';
  out += check(body);
  out += '\n';
}

std::string putLine(const Hash& h, uint32_t id, int64_t seen) {
  return "+ " + toHex(h.data(), h.size()) + " " + std::to_string(id) + " " + std::to_string(seen);
}

std::string forgetLine(const Hash& h) {
  return "- " + toHex(h.data(), h.size());
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void syncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

size_t IdStore::HashOfHash::operator()(const Hash& h) const {
  size_t v = 0;  // the hash is an HMAC: any of its bytes are as good as a hash
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

// The device file and the sequence that writes it. The table it keeps is the
// one on disk; the owner's table is the one served from.
class DeviceLog {
 public:
  struct Device {
    uint32_t id = 0;
    int64_t seen = 0;
    bool online = false;
  };
  using Table = std::unordered_map<Hash, Device, IdStore::HashOfHash>;

  static Result<std::unique_ptr<DeviceLog>> Open(const std::string& dir) {
    auto log = std::unique_ptr<DeviceLog>(new DeviceLog(dir));
    if (auto r = log->load(); !r) return std::unexpected(r.error());
    return log;
  }

  // Before Start only: what was on disk.
  const Table& Devices() const { return live_; }

  // Starts the writer's own schedule (the periodic refresh).
  void Start() { scheduleRefresh(); }

  ~DeviceLog() {
    seq_.Stop();
    drain();  // the writer is joined: its state is this thread's now
    if (fd_ >= 0) ::close(fd_);
  }

  // Owner's thread: the latest state of one device (or its end). Changes to
  // one device waiting together keep only the last, so what waits is
  // bounded by the table.
  void Put(const Hash& h, uint32_t id, int64_t seen, bool online) {
    hand(h, Change{false, id, seen, online});
  }
  void Forget(const Hash& h) { hand(h, Change{true, 0, 0, false}); }

  void Refresh(int64_t now) {
    seq_.Post([this, now] { refresh(now); });
  }

  void Flush() {
    std::promise<void> done;
    seq_.Post([&] {
      drain();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct Change {
    bool forget = false;
    uint32_t id = 0;
    int64_t seen = 0;
    bool online = false;
  };

  explicit DeviceLog(const std::string& dir)
      : dir_(dir), path_(dir + "/devices.log"), seq_("qel-devices") {}

  void hand(const Hash& h, const Change& c) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      pending_[h] = c;
      post = !scheduled_;
      scheduled_ = true;
    }
    if (post) seq_.Post([this] { drain(); });
  }

  // ---- loading (before the writer runs) ----

  Result<void> load() {
    const std::string old = dir_ + "/devices.json";
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      if (auto r = replay(); !r) return r;
      // A log beside the old file: the migration got as far as the rename.
      if (::unlink(old.c_str()) == 0) syncDir(dir_);
      if (logBytes_ > compactAt()) return compact();
      return ok();
    }
    if (auto text = readFile(old)) {
      if (auto r = migrate(*text); !r) return r;
      if (auto r = compact(); !r) return r;
      ::unlink(old.c_str());
      syncDir(dir_);
      return ok();
    }
    return compact();  // a new, empty log
  }

  Result<void> replay() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return fail("cihaz dosyası okunamadı: " + path_);
    std::unordered_map<uint32_t, Hash> holder;  // an ID goes to one device at a time
    std::string line;
    size_t good = 0, skipped = 0;
    bool header = false;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no newline: cut short by a crash
      good += line.size() + 1;
      if (!header) {
        if (line != kHeader) return fail("cihaz dosyası tanınmadı: " + path_);
        header = true;
        continue;
      }
      if (!apply(line, holder)) ++skipped;
    }
    if (!header) return fail("cihaz dosyası tanınmadı: " + path_);
    if (skipped) logf("sinyal sunucusu: cihaz dosyasında %zu bozuk satır atlandı", skipped);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return fail("cihaz dosyası açılamadı: " + path_);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) > good) {
      logf("sinyal sunucusu: cihaz dosyasının yarım kalan son satırı atıldı");
      if (::ftruncate(fd_, static_cast<off_t>(good)) != 0 || ::fsync(fd_) != 0)
        return fail("cihaz dosyası onarılamadı: " + path_);
    }
    logBytes_ = good;
    return ok();
  }

  // One line of the log; false when it is damaged.
  bool apply(const std::string& line, std::unordered_map<uint32_t, Hash>& holder) {
    const auto lastSpace = line.rfind(' ');
    if (lastSpace == std::string::npos) return false;
    const std::string_view body(line.data(), lastSpace);
    if (line.compare(lastSpace + 1, std::string::npos, check(body)) != 0) return false;
    std::vector<std::string_view> f;
    for (size_t at = 0; at <= body.size();) {
      const size_t end = std::min(body.find(' ', at), body.size());
      f.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    Hash h{};
    if (f.size() == 2 && f[0] == "-" && hashFromHex(f[1], h)) {
      if (auto it = live_.find(h); it != live_.end()) {
        holder.erase(it->second.id);
        live_.erase(it);
      }
      return true;
    }
    int64_t seen = 0;
    const auto id = f.size() == 4 ? idNumber(f[2]) : std::nullopt;
    if (f.size() != 4 || f[0] != "+" || !hashFromHex(f[1], h) || !id ||
        std::from_chars(f[3].data(), f[3].data() + f[3].size(), seen).ec != std::errc())
      return false;
    if (auto it = live_.find(h); it != live_.end() && it->second.id != *id)
      holder.erase(it->second.id);
    if (auto other = holder.find(*id); other != holder.end() && other->second != h)
      live_.erase(other->second);
    live_[h] = Device{*id, seen, false};
    holder[*id] = h;
    return true;
  }

  Result<void> migrate(const std::string& text) {
    auto doc = parseJSON(text);
    if (!doc || !doc->is_object())
      return fail("cihaz dosyası okunamadı: " + dir_ + "/devices.json");
    std::unordered_map<uint32_t, Hash> holder;
    const json devices = obj(*doc, "devices");
    for (const auto& [hex, e] : devices.items()) {
      Hash h{};
      const auto id = idNumber(str(e, "id"));
      if (!hashFromHex(hex, h) || !id || holder.count(*id)) continue;
      live_[h] = Device{*id, static_cast<int64_t>(num(e, "seen")), false};
      holder[*id] = h;
    }
    logf("sinyal sunucusu: %zu cihaz eski dosyadan günlüğe taşındı", live_.size());
    return ok();
  }

  // ---- writing (writer sequence; the destructor after the join) ----

  size_t compactAt() const {
    return IdStore::kCompactFactor * (kHeader.size() + 1 + live_.size() * kLineBytes) +
           kCompactSlack;
  }

  // The whole table under a temporary name, synced, renamed over the log.
  Result<void> compact() {
    const std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("yazılamadı: " + tmp);
    std::string buf(kHeader);
    buf += '\n';
    size_t total = 0;
    bool written = true;
    for (const auto& [h, d] : live_) {
      appendLine(buf, putLine(h, d.id, d.seen));
      if (buf.size() >= (1 << 20)) {
        written = written && writeAll(fd, buf);
        total += buf.size();
        buf.clear();
      }
    }
    written = written && writeAll(fd, buf);
    total += buf.size();
    if (!written || ::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return fail("kaydedilemedi: " + path_);
    }
    syncDir(dir_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return fail("cihaz dosyası açılamadı: " + path_);
    logBytes_ = total;
    return ok();
  }

  void drain() {
    decltype(pending_) batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
      scheduled_ = false;
    }
    std::string out;
    for (const auto& [h, c] : batch) {
      if (c.forget) {
        if (live_.erase(h)) appendLine(out, forgetLine(h));
        continue;
      }
      auto [it, fresh] = live_.try_emplace(h);
      Device& d = it->second;
      d.online = c.online;
      if (fresh || d.id != c.id || c.seen - d.seen >= kSeenResolution) {
        d.id = c.id;
        d.seen = c.seen;
        appendLine(out, putLine(h, d.id, d.seen));
      }
    }
    commit(out);
  }

  void refresh(int64_t now) {
    std::string out;
    for (auto& [h, d] : live_) {
      if (!d.online || now - d.seen < kSeenResolution) continue;
      d.seen = now;
      appendLine(out, putLine(h, d.id, d.seen));
    }
    commit(out);
  }

  void scheduleRefresh() {
    seq_.PostDelayed(IdStore::kRefresh, [this] {
      refresh(static_cast<int64_t>(std::time(nullptr)));
      scheduleRefresh();
    });
  }

  // Appends the lines with one sync; after a failure, or once the log has
  // outgrown the table, the whole table is written instead.
  void commit(const std::string& out) {
    if (!stale_ && !out.empty()) {
      if (writeAll(fd_, out) && ::fdatasync(fd_) == 0) {
        logBytes_ += out.size();
      } else {
        stale_ = true;  // perhaps half a line written: only a rewrite repairs it
      }
    }
    if (stale_ || logBytes_ > compactAt()) {
      if (auto r = compact(); r) {
        if (stale_) logLine("sinyal sunucusu: cihaz dosyası yeniden yazıldı");
        stale_ = false;
      } else {
        if (!stale_) logf("sinyal sunucusu: %s; yeniden denenecek", r.error().message().c_str());
        stale_ = true;
        if (!retrying_) {
          retrying_ = true;
          seq_.PostDelayed(kRetry, [this] {
            retrying_ = false;
            commit({});
          });
        }
      }
    }
  }

  const std::string dir_;
  const std::string path_;

  std::mutex mu_;
  std::unordered_map<Hash, Change, IdStore::HashOfHash> pending_;  // guarded by mu_
  bool scheduled_ = false;                                         // guarded by mu_

  // The writer's own.
  Table live_;
  int fd_ = -1;
  size_t logBytes_ = 0;
  bool stale_ = false;     // the file lags behind live_ and must be rewritten
  bool retrying_ = false;  // a rewrite is scheduled

  ThreadSequence seq_;  // last: stopped before the rest goes
};

Result<void> WriteFileAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("yazılamadı: " + tmp);
  if (!writeAll(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("yazılamadı: " + tmp);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("kaydedilemedi: " + path);
  }
  // The rename itself survives a crash only once the folder is on disk.
  syncDir(dirOf(path));
  return ok();
}

IdStore::IdStore() = default;
IdStore::IdStore(IdStore&&) noexcept = default;
IdStore& IdStore::operator=(IdStore&&) noexcept = default;
IdStore::~IdStore() = default;

Result<IdStore> IdStore::Open(const std::string& dir, size_t maxDevices) {
  IdStore s;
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
  auto log = DeviceLog::Open(dir);
  if (!log) return std::unexpected(log.error());
  // Everything starts offline, least recently seen first.
  std::vector<const DeviceLog::Table::value_type*> order;
  order.reserve((*log)->Devices().size());
  for (const auto& d : (*log)->Devices()) order.push_back(&d);
  std::sort(order.begin(), order.end(),
            [](auto* a, auto* b) { return a->second.seen < b->second.seen; });
  s.byHash_.reserve(order.size());
  for (const auto* d : order) {
    auto [it, fresh] = s.byHash_.emplace(d->first, Entry{d->second.id, false, {}});
    s.hashById_[d->second.id] = &it->first;
    it->second.lru = s.offline_.insert(s.offline_.end(), &it->first);
  }
  s.log_ = std::move(*log);
  while (s.byHash_.size() > s.maxDevices_) s.evictOldest();  // a lowered bound
  s.log_->Start();
  return s;
}

std::string IdStore::HashOf(const std::string& secret) const {
  return hmacSha256Hex(key_, secret);
}

void IdStore::put(const Hash& hash, const Entry& e, int64_t seen) {
  if (log_) log_->Put(hash, e.id, seen, e.online);
}

Result<std::string> IdStore::Assign(const std::string& secret, const std::string& wanted,
                                    int64_t nowSeconds) {
  Hash hash{};
  hashFromHex(HashOf(secret), hash);
  if (auto it = byHash_.find(hash); it != byHash_.end()) {
    Entry& e = it->second;
    if (!e.online) offline_.splice(offline_.end(), offline_, e.lru);
    put(hash, e, nowSeconds);
    return std::to_string(e.id);
  }
  auto id = idNumber(wanted);
  while (!id || hashById_.count(*id)) id = idNumber(RandomId());
  if (byHash_.size() >= maxDevices_ && !evictOldest())
    return fail("cihaz tablosu bağlı cihazlarla dolu");
  auto [it, fresh] = byHash_.emplace(hash, Entry{*id, false, {}});
  hashById_[*id] = &it->first;
  it->second.lru = offline_.insert(offline_.end(), &it->first);
  put(hash, it->second, nowSeconds);
  return std::to_string(*id);
}

bool IdStore::evictOldest() {
  if (offline_.empty()) return false;
  const Hash hash = *offline_.front();
  offline_.pop_front();
  auto it = byHash_.find(hash);
  hashById_.erase(it->second.id);
  byHash_.erase(it);
  if (log_) log_->Forget(hash);
  return true;
}

void IdStore::SetOnline(const std::string& id, bool online, int64_t nowSeconds) {
  const auto n = idNumber(id);
  auto h = n ? hashById_.find(*n) : hashById_.end();
  if (h == hashById_.end()) return;
  const Hash& hash = *h->second;
  Entry& e = byHash_.at(hash);
  if (online && !e.online) offline_.erase(e.lru);
  if (!online) {
    if (e.online)
      e.lru = offline_.insert(offline_.end(), &hash);
    else
      offline_.splice(offline_.end(), offline_, e.lru);
  }
  e.online = online;
  put(hash, e, nowSeconds);
}

void IdStore::RefreshSeen(int64_t nowSeconds) {
  if (log_) log_->Refresh(nowSeconds);
}

void IdStore::Flush() {
  if (log_) log_->Flush();
}

}  // namespace qel::server
