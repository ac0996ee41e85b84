#include "files/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/fd_io.h"
#include "shell/log.h"
#include "shell/utf8.h"
#include "shell/util.h"

namespace qel {

namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 65536;             // file bytes per binary message
constexpr uint64_t kHighWater = 8ull << 20;  // stop queueing above this
constexpr uint64_t kLowWater = 1ull << 20;   // the stack wakes us at this
constexpr auto kReportEvery = 150ms;         // progress reports per transfer
// With a link rate: a chunk is about this long on the link, the buffer
// holds about kBuffered of it, and a full buffer is looked at again this
// often (its low event is for the unlimited case's 1 MiB).
constexpr auto kChunkTime = 40ms;
constexpr size_t kMinChunk = 2048;
constexpr auto kBuffered = 250ms;
constexpr uint64_t kMinBuffered = 64 << 10;
constexpr auto kPacedRecheck = 10ms;
constexpr size_t kMaxNameBytes = 200;
constexpr int kMaxNameTries = 10000;  // " (1)" to " (9999)": then the name is refused
const char* const kConnectionLost = "bağlantı kesildi";
const char* const kChannelClosed = "kanal kapandı";
const char* const kTooMany = "aynı anda çok fazla gelen dosya";
const char* const kTooLong = "dosya bildirilen boyutu aştı";
const char* const kTooShort = "dosya bildirilen boyuttan kısa kaldı";
const char* const kShrank = "dosya gönderilirken küçüldü";
const char* const kNoFreeName = "boş dosya adı bulunamadı";

std::string errnoText(int err) {
  return std::strerror(err);
}

// Renames `from` to `to` unless something is at `to` already (EEXIST);
// 0 or the errno. A file system without the no-replace flag gets a hard
// link, which refuses an existing name just the same, and an unlink.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

bool unsafeChar(char32_t cp) {
  // C0 and C1 controls and DEL confuse terminals and file dialogs; the
  // printable ones are those other file systems refuse in names.
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
  return cp < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<int>(cp)) != nullptr;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// One transfer. `t`, `fd` and `last` change on several threads (the
// channel's event thread, Send workers, Cancel on the UI thread, AbortAll),
// so every test-and-change of the state and the file work tied to it (a
// chunk's write, the close and rename at "end", a discard) happens under
// `mu`: exactly one final transition wins and a ".part" file is never
// written, renamed and deleted at once. `mu` is never held while calling the
// channel or the report function.
struct FileXfer::Rec {
  // Set before the record is shared, read-only after.
  bool incoming = false;
  uint32_t id = 0;
  std::string dir;   // incoming: the folder
  std::string safe;  // incoming: safeName of the announced name
  std::string tmp;   // incoming: the reserved final path + ".part"

  std::mutex mu;
  Transfer t;                                    // guarded by mu
  int fd = -1;                                   // guarded by mu; incoming: the open ".part"
  std::chrono::steady_clock::time_point last{};  // guarded by mu; last report

  bool activeLocked() const { return t.state == "active"; }

  // Closes and deletes the ".part" file if it is still open.
  void discardLocked() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  }

  // A copy to report: always when forced (start and final states), else at
  // most once per kReportEvery.
  std::optional<Transfer> reportLocked(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last < kReportEvery) return std::nullopt;
    last = now;
    return t;
  }

  bool active() {
    std::lock_guard lock(mu);
    return activeLocked();
  }
};

FileXfer::FileXfer(std::shared_ptr<DataChannel> dc, TransferReport report, IncomingDir incomingDir,
                   std::chrono::milliseconds recheck, std::shared_ptr<FileLink> link)
    : dc_(std::move(dc)),
      report_(std::move(report)),
      incomingDir_(std::move(incomingDir)),
      recheck_(recheck),
      link_(std::move(link)) {}

FileXfer::~FileXfer() {
  // Normally AbortAll already ran; never leave descriptors or ".part" files
  // behind if it did not.
  for (auto& [id, r] : in_) {
    std::lock_guard lock(r->mu);
    r->discardLocked();
  }
}

std::shared_ptr<FileXfer> newFileXfer(const std::shared_ptr<DataChannel>& dc, TransferReport report,
                                      IncomingDir incomingDir, std::chrono::milliseconds recheck,
                                      std::shared_ptr<FileLink> link) {
  auto fx = std::make_shared<FileXfer>(dc, std::move(report), std::move(incomingDir), recheck,
                                       std::move(link));
  std::weak_ptr<FileXfer> weak = fx;
  dc->SetBufferedAmountLowThreshold(kLowWater);
  // Channel event thread; must not block: only bumps the wake-up generation.
  dc->OnBufferedAmountLow([weak] {
    if (auto f = weak.lock()) f->wakeSenders();
  });
  // Channel event thread, one message at a time in arrival order.
  dc->OnMessage([weak](bool text, std::span<const uint8_t> data) {
    auto f = weak.lock();
    if (!f) return;
    try {
      f->onMessage(text, data);
    } catch (const std::exception& e) {
      logf("dosya: %s", e.what());
    }
  });
  // Channel event thread, once.
  dc->OnClose([weak] {
    if (auto f = weak.lock()) f->AbortAll();
  });
  return fx;
}

void FileXfer::emit(const std::optional<Transfer>& t) const {
  if (t && report_) report_(*t);
}

void FileXfer::wakeSenders() {
  {
    std::lock_guard lock(drainMu_);
    ++drainGen_;
  }
  drainCv_.notify_all();
}

void FileXfer::sendAbort(uint32_t id, std::string_view dir, std::string_view reason) {
  json msg{{"t", "abort"}, {"id", id}, {"dir", dir}};
  if (!reason.empty()) msg["reason"] = reason;
  // A peer that is gone cannot be told; the transfer is over on our side.
  (void)dc_->SendText(dumpJSON(msg));
}

void FileXfer::forget(const Rec& r) {
  std::lock_guard lock(mu_);
  auto& m = r.incoming ? in_ : out_;
  if (auto it = m.find(r.id); it != m.end() && it->second.get() == &r) m.erase(it);
}

std::set<std::string> FileXfer::reservedNames(const Rec* except) const {
  std::set<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : in_) {
    if (r.get() == except || r->tmp.empty()) continue;
    names.insert(r->tmp);
    names.insert(r->tmp.substr(0, r->tmp.size() - 5));  // without ".part"
  }
  return names;
}

// ---- receiving ----

void FileXfer::onMessage(bool text, std::span<const uint8_t> data) {
  if (!text) {
    if (data.size() < 4) return;
    uint32_t id = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) |
                  uint32_t{data[3]};
    onChunk(id, data.subspan(4));
    return;
  }
  auto msg = parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!msg || !msg->is_object()) return;
  std::string t = str(*msg, "t");
  // A number that is not whole or out of range drops the message.
  auto id = wholeNumber(num(*msg, "id"), 0, std::numeric_limits<uint32_t>::max());
  if (!id) return;
  if (t == "start") {
    auto size = wholeNumber(num(*msg, "size"), 0);
    if (size) onStart(static_cast<uint32_t>(*id), str(*msg, "name"), *size);
  } else if (t == "end") {
    onEnd(static_cast<uint32_t>(*id));
  } else if (t == "abort") {
    onAbort(static_cast<uint32_t>(*id), str(*msg, "dir"));
  }
}

// Only this thread adds incoming records and reserves names, so the names
// read here stay reserved until the new record joins them.
void FileXfer::onStart(uint32_t id, const std::string& name, int64_t size) {
  // A new "start" under an id still in use replaces that transfer. The old
  // one is dropped quietly (the new one's report takes its place in the
  // window); left open, its ".part" file would stay behind for good and keep
  // its name reserved.
  std::shared_ptr<Rec> old;
  bool full;
  {
    std::lock_guard lock(mu_);
    if (auto it = in_.find(id); it != in_.end()) old = it->second;
    // Each one holds a descriptor and a record until it ends.
    full = !old && in_.size() >= kMaxIncoming;
  }
  if (full) {
    sendAbort(id, "in", kTooMany);
    return;
  }
  if (old) {
    std::lock_guard lock(old->mu);
    if (old->activeLocked()) {
      old->t.state = "cancelled";
      old->discardLocked();
    }
  }

  auto r = std::make_shared<Rec>();
  r->incoming = true;
  r->id = id;
  r->t.id = id;
  r->t.dir = "in";
  r->t.name = name;
  r->t.size = size;
  r->t.state = "active";

  std::string why;
  r->dir = incomingDir_ ? incomingDir_() : std::string();
  if (r->dir.empty()) {
    why = "indirme klasörü yok";
  } else {
    r->safe = safeName(name);
    const auto reserved = reservedNames(old.get());
    r->t.path =
        uniquePath(r->dir, r->safe, [&](const std::string& p) { return reserved.contains(p); });
    if (r->t.path.empty()) {
      why = kNoFreeName;
    } else {
      r->tmp = r->t.path + ".part";
      // O_EXCL and O_NOFOLLOW: uniquePath found the name free, so this only
      // refuses a file or link that appeared since, instead of writing
      // through it.
      r->fd = ::open(r->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (r->fd < 0) {
        why = errnoText(errno);
        r->tmp.clear();  // not ours: reserves nothing, and is never deleted
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    in_[id] = r;
  }
  if (!why.empty()) {
    failIn(*r, why);
    return;
  }
  std::optional<Transfer> rep;
  {
    std::lock_guard lock(r->mu);
    rep = r->reportLocked(true);
  }
  emit(rep);
}

void FileXfer::failIn(Rec& r, const std::string& why) {
  std::optional<Transfer> rep;
  {
    std::lock_guard lock(r.mu);
    if (!r.activeLocked()) return;
    r.t.state = "error";
    r.t.error = why;
    r.discardLocked();
    rep = r.reportLocked(true);
  }
  forget(r);
  if (!rep) return;
  sendAbort(rep->id, "in", why);
  emit(rep);
}

void FileXfer::onChunk(uint32_t id, std::span<const uint8_t> bytes) {
  std::shared_ptr<Rec> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = in_.find(id); it != in_.end()) r = it->second;
  }
  if (!r) return;
  std::optional<Transfer> rep;
  std::string why;
  {
    std::lock_guard lock(r->mu);
    if (!r->activeLocked() || r->fd < 0) return;
    // Bytes past the announced size would fill the disk without end.
    if (static_cast<int64_t>(bytes.size()) > r->t.size - r->t.done) {
      why = kTooLong;
    } else if (auto w = WriteAll(r->fd, bytes); !w) {
      why = w.error().msg;
    } else {
      r->t.done += static_cast<int64_t>(bytes.size());
      rep = r->reportLocked(false);
    }
  }
  if (!why.empty()) {
    failIn(*r, why);
    return;
  }
  emit(rep);
}

void FileXfer::onEnd(uint32_t id) {
  std::shared_ptr<Rec> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = in_.find(id); it != in_.end()) r = it->second;
  }
  if (!r) return;
  const auto reserved = reservedNames(r.get());
  auto isReserved = [&](const std::string& p) { return reserved.contains(p); };
  std::optional<Transfer> rep;
  bool tooShort = false;
  {
    std::lock_guard lock(r->mu);
    if (!r->activeLocked()) return;
    tooShort = r->t.done < r->t.size;
    if (tooShort) {
      // Fewer bytes than announced is a lost or cut piece, not the file: it
      // never takes the final name and is never reported as done.
      r->t.state = "error";
      r->t.error = kTooShort;
      r->discardLocked();
    } else if (const int closed = r->fd >= 0 ? ::close(r->fd) : 0; closed != 0) {
      // The data may not have reached the disk; do not pass it off as done.
      r->t.state = "error";
      r->t.error = errnoText(errno);
      r->fd = -1;
      ::unlink(r->tmp.c_str());
    } else {
      r->fd = -1;
      // Whatever took the final name meanwhile (the user, another program)
      // is kept; the file goes to the next free name instead.
      std::string target = r->t.path;
      int err = renameNoReplace(r->tmp, target);
      for (int tries = 0; err == EEXIST && tries < 8; ++tries) {
        target = uniquePath(r->dir, r->safe, isReserved);
        err = target.empty() ? EEXIST : renameNoReplace(r->tmp, target);
      }
      if (err != 0) {
        // The complete ".part" file is kept for the user to rescue.
        r->t.state = "error";
        r->t.error = errnoText(err);
      } else {
        r->t.state = "done";
        r->t.path = target;
      }
    }
    rep = r->reportLocked(true);
  }
  forget(*r);
  if (tooShort) sendAbort(r->id, "in", kTooShort);
  emit(rep);
}

void FileXfer::onAbort(uint32_t id, const std::string& dir) {
  // "dir" is the peer's view: "out" means it stops a file it was sending to
  // us; anything else means it no longer wants one of ours.
  bool incoming = dir == "out";
  auto rep = cancelActive(incoming, id);
  if (!rep) return;
  if (!incoming) wakeSenders();
  emit(rep);
}

// ---- sending ----

void FileXfer::Send(const std::string& path) {
  struct stat st;
  // Folders, devices and pipes are not files to send (a pipe or a device
  // could block or never end).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;

  auto r = std::make_shared<Rec>();
  size_t slash = path.rfind('/');
  r->t.dir = "out";
  r->t.name = slash == std::string::npos ? path : path.substr(slash + 1);
  r->t.size = static_cast<int64_t>(st.st_size);
  r->t.state = "active";
  std::optional<Transfer> rep;
  {
    std::lock_guard lock(mu_);
    r->id = nextID_++;
    r->t.id = r->id;
    out_[r->id] = r;
  }
  {
    std::lock_guard lock(r->mu);
    rep = r->reportLocked(true);
  }
  emit(rep);

  auto res = sendFile(*r, path);
  {
    std::lock_guard lock(r->mu);
    if (r->activeLocked()) {
      if (res) {
        r->t.state = "done";
      } else {
        r->t.state = "error";
        r->t.error = res.error().msg;
      }
    }
    rep = r->reportLocked(true);
  }
  forget(*r);
  emit(rep);
}

bool FileXfer::waitForRoom(Rec& r, uint64_t limit, std::chrono::milliseconds recheck) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(drainMu_);
      seen = drainGen_;
    }
    if (dc_->BufferedAmount() <= limit) return true;
    if (link_) noteSent(0);
    // A closed channel may never drain, so a cancelled or dead transfer
    // must not wait for it.
    if (!r.active() || dc_->ReadyState() != ChannelState::Open) return false;
    std::unique_lock lock(drainMu_);
    drainCv_.wait_for(lock, recheck, [&] { return drainGen_ != seen; });
  }
}

void FileXfer::noteSent(uint64_t handed) {
  const uint64_t now = dc_->BufferedAmount();
  uint64_t left;
  {
    std::lock_guard lock(paceMu_);
    const uint64_t before = lastBuffered_ + handed;
    left = before > now ? before - now : 0;
    lastBuffered_ = now;
  }
  link_->FileSent(static_cast<int64_t>(left));
}

bool FileXfer::waitUntil(Rec& r, std::chrono::steady_clock::time_point until) {
  uint64_t seen;
  {
    std::lock_guard lock(drainMu_);
    seen = drainGen_;
  }
  if (!r.active()) return false;
  std::unique_lock lock(drainMu_);
  drainCv_.wait_until(lock, until, [&] { return drainGen_ != seen; });
  return true;
}

Result<void> FileXfer::sendFile(Rec& r, const std::string& path) {
  uint32_t id;
  std::string name;
  int64_t size;
  {
    std::lock_guard lock(r.mu);
    id = r.t.id;
    name = r.t.name;
    size = r.t.size;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (auto s =
          dc_->SendText(dumpJSON(json{{"t", "start"}, {"id", id}, {"name", name}, {"size", size}}));
      !s)
    return s;

  // One buffer per transfer: the id up front, the file data behind it.
  std::vector<uint8_t> buf(4 + kChunk);
  buf[0] = static_cast<uint8_t>(id >> 24);
  buf[1] = static_cast<uint8_t>(id >> 16);
  buf[2] = static_cast<uint8_t>(id >> 8);
  buf[3] = static_cast<uint8_t>(id);

  // Exactly the announced bytes go out: a file that grows meanwhile (a log)
  // is sent as it was announced, and one that shrinks fails on both sides
  // instead of ending short.
  auto stop = [&](const std::string& why) -> Result<void> {
    sendAbort(id, "out", why);
    return fail(why);
  };
  int64_t left = size;
  while (r.active()) {
    if (dc_->ReadyState() != ChannelState::Open) return fail(kChannelClosed);
    if (left == 0) return dc_->SendText(dumpJSON(json{{"t", "end"}, {"id", id}}));
    const int64_t rate = link_ ? link_->FileRate() : 0;
    size_t chunk = kChunk;
    uint64_t limit = kHighWater;
    auto recheck = recheck_;
    if (rate > 0) {
      const double bytesPerSecond = static_cast<double>(rate) / 8;
      chunk = std::clamp(
          static_cast<size_t>(bytesPerSecond * std::chrono::duration<double>(kChunkTime).count()),
          kMinChunk, kChunk);
      limit = std::max(
          kMinBuffered,
          static_cast<uint64_t>(bytesPerSecond * std::chrono::duration<double>(kBuffered).count()));
      recheck = std::min(recheck, std::chrono::milliseconds(kPacedRecheck));
    }
    if (!waitForRoom(r, limit, recheck)) continue;  // the loop tests what changed
    chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk)));
    if (rate > 0) {
      // The chunk's turn: after the chunks before it (of every transfer)
      // have had their time at the rate. Time not used is not saved up.
      std::chrono::steady_clock::time_point at;
      {
        std::lock_guard lock(paceMu_);
        at = std::max(nextChunk_, std::chrono::steady_clock::now());
        nextChunk_ = at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(chunk) * 8 /
                                                            static_cast<double>(rate)));
      }
      while (std::chrono::steady_clock::now() < at)
        if (!waitUntil(r, at)) break;
      if (!r.active()) continue;
    }
    auto n = ReadFull(fd, std::span(buf).subspan(4, chunk));
    if (!n) return stop(n.error().msg);
    if (*n == 0) return stop(kShrank);
    left -= static_cast<int64_t>(*n);
    if (auto s = dc_->SendBinary(std::span(buf.data(), 4 + *n)); !s) return s;
    if (link_) noteSent(4 + *n);
    std::optional<Transfer> rep;
    {
      std::lock_guard lock(r.mu);
      r.t.done += static_cast<int64_t>(*n);
      rep = r.reportLocked(false);
    }
    emit(rep);
  }
  return ok();
}

// ---- the user's and the session's side ----

void FileXfer::Cancel(const std::string& dir, uint32_t id) {
  bool incoming = dir == "in";
  auto rep = cancelActive(incoming, id);
  if (!rep) return;
  // The peer reads "dir" as a direction and nothing else, so only "in" or
  // "out" goes on the wire whatever the caller passed.
  sendAbort(id, incoming ? "in" : "out");
  if (!incoming) wakeSenders();
  emit(rep);
}

// Marks an active transfer cancelled (an incoming one loses its ".part"
// file) and returns its report; nullopt when there is no such transfer or it
// already ended.
std::optional<Transfer> FileXfer::cancelActive(bool incoming, uint32_t id) {
  std::shared_ptr<Rec> r;
  {
    std::lock_guard lock(mu_);
    auto& m = incoming ? in_ : out_;
    if (auto it = m.find(id); it != m.end()) r = it->second;
  }
  if (!r) return std::nullopt;
  std::optional<Transfer> rep;
  {
    std::lock_guard lock(r->mu);
    if (!r->activeLocked()) return std::nullopt;
    r->t.state = "cancelled";
    if (incoming) r->discardLocked();
    rep = r->reportLocked(true);
  }
  forget(*r);
  return rep;
}

void FileXfer::AbortAll() {
  std::vector<std::shared_ptr<Rec>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : in_) all.push_back(r);
    for (auto& [id, r] : out_) all.push_back(r);
  }
  for (auto& r : all) {
    std::optional<Transfer> rep;
    {
      std::lock_guard lock(r->mu);
      if (!r->activeLocked()) continue;
      r->t.state = "error";
      r->t.error = kConnectionLost;
      if (r->incoming) r->discardLocked();
      rep = r->reportLocked(true);
    }
    forget(*r);
    emit(rep);
  }
  wakeSenders();
}

FileXfer::Snapshot FileXfer::transfers() const {
  std::vector<std::shared_ptr<Rec>> ins, outs;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : in_) ins.push_back(r);
    for (auto& [id, r] : out_) outs.push_back(r);
  }
  Snapshot s;
  for (auto& r : ins) {
    std::lock_guard lock(r->mu);
    s.in[r->t.id] = r->t;
  }
  for (auto& r : outs) {
    std::lock_guard lock(r->mu);
    s.out[r->t.id] = r->t;
  }
  return s;
}

// ---- names ----

std::string safeName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  // The last path element; trailing separators do not count.
  if (s.empty()) {
    s = ".";
  } else if (size_t e = s.find_last_not_of('/'); e == std::string::npos) {
    s = "/";
  } else {
    s.resize(e + 1);
    if (size_t p = s.rfind('/'); p != std::string::npos) s.erase(0, p + 1);
  }

  // Whole characters only, so that the cut at kMaxNameBytes never leaves a
  // broken UTF-8 sequence (some file systems refuse those names).
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = utf8::Decode(s, i);
    i += len;
    std::string ch = unsafeChar(cp) ? std::string("_") : utf8::Encode(cp);
    if (out.size() + ch.size() > kMaxNameBytes) break;
    out += ch;
  }
  if (out.empty() || out == "." || out == "..") return "dosya";
  return out;
}

std::string uniquePath(const std::string& dir, const std::string& name) {
  return uniquePath(dir, name, nullptr);
}

std::string uniquePath(const std::string& dir, const std::string& name,
                       const std::function<bool(const std::string&)>& reserved) {
  auto taken = [&](const std::string& p) {
    const std::string part = p + ".part";
    return exists(p) || exists(part) || (reserved && (reserved(p) || reserved(part)));
  };
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string base = name.substr(0, name.size() - ext.size());
  auto join = [&](const std::string& n) {
    return !dir.empty() && dir.back() == '/' ? dir + n : dir + "/" + n;
  };
  std::string candidate = join(name);
  for (int n = 1; taken(candidate); ++n) {
    if (n >= kMaxNameTries) return {};
    candidate =
        join(std::string(base).append(" (").append(std::to_string(n)).append(")").append(ext));
  }
  return candidate;
}

}  // namespace qel
