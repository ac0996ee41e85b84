#include "files/files.h"

#include <cerrno>
#include <cmath>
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
constexpr auto kRecheck = 1s;                // when no low event comes
constexpr auto kReportEvery = 150ms;         // progress reports per transfer
constexpr size_t kMaxNameBytes = 200;
const char* const kConnectionLost = "bağlantı kesildi";
const char* const kChannelClosed = "kanal kapandı";

std::string errnoText(int err) {
  return std::strerror(err);
}

// JSON numbers arrive as doubles; anything a C++ cast would not define
// (non-finite, beyond 64 bits) reads as 0 rather than as garbage.
uint32_t toID(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(t));
}

int64_t toSize(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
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
  std::mutex mu;
  Transfer t;                                    // guarded by mu
  int fd = -1;                                   // guarded by mu; incoming: the open ".part"
  std::string tmp;                               // incoming: t.path + ".part"; set before sharing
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

FileXfer::FileXfer(std::shared_ptr<DataChannel> dc, TransferReport report, IncomingDir incomingDir)
    : dc_(std::move(dc)), report_(std::move(report)), incomingDir_(std::move(incomingDir)) {}

FileXfer::~FileXfer() {
  // Normally AbortAll already ran; never leave descriptors or ".part" files
  // behind if it did not.
  for (auto& [id, r] : in_) {
    std::lock_guard lock(r->mu);
    r->discardLocked();
  }
}

std::shared_ptr<FileXfer> newFileXfer(const std::shared_ptr<DataChannel>& dc, TransferReport report,
                                      IncomingDir incomingDir) {
  auto fx = std::make_shared<FileXfer>(dc, std::move(report), std::move(incomingDir));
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

void FileXfer::sendAbort(uint32_t id, std::string_view dir) {
  // A peer that is gone cannot be told; the transfer is over on our side.
  (void)dc_->SendText(dumpJSON(json{{"t", "abort"}, {"id", id}, {"dir", dir}}));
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
  uint32_t id = toID(num(*msg, "id"));
  if (t == "start") {
    onStart(id, str(*msg, "name"), toSize(num(*msg, "size")));
  } else if (t == "end") {
    onEnd(id);
  } else if (t == "abort") {
    onAbort(id, str(*msg, "dir"));
  }
}

void FileXfer::onStart(uint32_t id, const std::string& name, int64_t size) {
  // A new "start" under an id still in use replaces that transfer. The old
  // one is dropped quietly (the new one's report takes its place in the
  // window); left open, its ".part" file would stay behind for good and keep
  // its name reserved.
  std::shared_ptr<Rec> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = in_.find(id); it != in_.end()) old = it->second;
  }
  if (old) {
    std::lock_guard lock(old->mu);
    if (old->activeLocked()) {
      old->t.state = "cancelled";
      old->discardLocked();
    }
  }

  auto r = std::make_shared<Rec>();
  r->t.id = id;
  r->t.dir = "in";
  r->t.name = name;
  r->t.size = size;
  r->t.state = "active";

  std::string why;
  std::string dir = incomingDir_ ? incomingDir_() : std::string();
  if (dir.empty()) {
    why = "indirme klasörü yok";
  } else {
    r->t.path = uniquePath(dir, safeName(name));
    r->tmp = r->t.path + ".part";
    // O_EXCL and O_NOFOLLOW: uniquePath found the name free, so this only
    // refuses a file or link that appeared since, instead of writing
    // through it.
    r->fd = ::open(r->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (r->fd < 0) why = errnoText(errno);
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
  if (!rep) return;
  sendAbort(rep->id, "in");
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
    if (auto w = WriteAll(r->fd, bytes); !w) {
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
  std::optional<Transfer> rep;
  {
    std::lock_guard lock(r->mu);
    if (!r->activeLocked()) return;
    int closed = r->fd >= 0 ? ::close(r->fd) : 0;
    int closeErr = errno;
    r->fd = -1;
    if (closed != 0) {
      // The data may not have reached the disk; do not pass it off as done.
      r->t.state = "error";
      r->t.error = errnoText(closeErr);
      ::unlink(r->tmp.c_str());
    } else if (::rename(r->tmp.c_str(), r->t.path.c_str()) != 0) {
      // The complete ".part" file is kept for the user to rescue.
      r->t.state = "error";
      r->t.error = errnoText(errno);
    } else {
      // The peer's "end" is trusted over the byte count.
      r->t.state = "done";
      r->t.done = r->t.size;
    }
    rep = r->reportLocked(true);
  }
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
    r->t.id = nextID_++;
    out_[r->t.id] = r;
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
  emit(rep);
}

bool FileXfer::waitForRoom(Rec& r) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(drainMu_);
      seen = drainGen_;
    }
    if (dc_->BufferedAmount() <= kHighWater) return true;
    // A closed channel may never drain, so a cancelled or dead transfer
    // must not wait for it.
    if (!r.active() || dc_->ReadyState() != ChannelState::Open) return false;
    std::unique_lock lock(drainMu_);
    drainCv_.wait_for(lock, kRecheck, [&] { return drainGen_ != seen; });
  }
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

  while (r.active()) {
    if (dc_->ReadyState() != ChannelState::Open) return fail(kChannelClosed);
    if (!waitForRoom(r)) continue;  // the loop tests what changed
    auto n = ReadFull(fd, std::span(buf).subspan(4, kChunk));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return dc_->SendText(dumpJSON(json{{"t", "end"}, {"id", id}}));
    if (auto s = dc_->SendBinary(std::span(buf.data(), 4 + *n)); !s) return s;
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
  std::lock_guard lock(r->mu);
  if (!r->activeLocked()) return std::nullopt;
  r->t.state = "cancelled";
  if (incoming) r->discardLocked();
  return r->reportLocked(true);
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
      if (r->t.dir == "in") r->discardLocked();
      rep = r->reportLocked(true);
    }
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
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string base = name.substr(0, name.size() - ext.size());
  auto join = [&](const std::string& n) {
    return !dir.empty() && dir.back() == '/' ? dir + n : dir + "/" + n;
  };
  std::string candidate = join(name);
  for (int n = 1; exists(candidate) || exists(candidate + ".part"); ++n)
    candidate =
        join(std::string(base).append(" (").append(std::to_string(n)).append(")").append(ext));
  return candidate;
}

}  // namespace qel
