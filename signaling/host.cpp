#include "signaling/host.h"

#include <pthread.h>

#include "shell/host_config.h"
#include "shell/log.h"
#include "shell/passwords.h"
#include "shell/util.h"
#include "signaling/protocol.h"
#include "signaling/signal.h"
#include "signaling/unavailable.h"
#include "ui/file_picker.h"
#include "ui/ui.h"

namespace qel {
namespace {

constexpr const char* kConnecting = "Sunucuya bağlanılıyor…";
constexpr const char* kUnreachable = "Sunucuya ulaşılamıyor — yeniden deneniyor…";
constexpr const char* kReady = "Hazır — bağlantı bekleniyor";
constexpr const char* kInSession = "Oturum açık";
constexpr const char* kReplaced =
    "Bu ID başka bir Temrik penceresinde açık — bu pencereyi kapatabilirsiniz";
constexpr const char* kDefaultPeer = "Destek uzmanı";
constexpr const char* kPickTitle = "Gönderilecek dosyaları seçin";
// The sender shown on one of our chat lines that did not reach the viewer.
constexpr const char* kChatNotSent = "Siz — gönderilemedi";

// Empty when the random source fails: no proof is accepted then.
std::string standardPassword() {
  std::string p = takeHandoff();
  if (!p.empty()) return p;
  auto made = randomPassword();
  if (made) return *made;
  logf("parola oluşturulamadı: %s", made.error().message().c_str());
  return {};
}

}  // namespace

std::string serverURL() {
  std::string v = env("QEL_SERVER");
  if (!v.empty()) return v;
  const std::string& configured = hostConfig().server;
  return configured.empty() ? std::string(kDefaultServerURL) : configured;
}

Host::Host(Settings settings, UI& ui, HostDeps deps)
    : settings_(std::move(settings)), ui_(ui), deps_(std::move(deps)) {
  fillUnavailable(deps_);
  id_ = settings_.deviceId;
  password_ = deps_.firstPassword ? deps_.firstPassword() : standardPassword();
  const std::string url = serverURL();
  sig_ = deps_.makeSignal ? deps_.makeSignal(url) : std::make_unique<Signal>(url);
  sig_->SetHandlers(
      {[this] { onOpen(); }, [this](const json& m) { onMessage(m); }, [this] { onClose(); }});
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // no update may start from here on
  }
  std::shared_ptr<Session> ending = currentSession();
  if (ending) ending->end(proto::kByeHostClosed, true);
  sig_->Stop();
  if (sigThread_.joinable()) sigThread_.join();
  // A viewer whose "auth" was being handled meanwhile has a session now.
  if (auto s = currentSession(); s && s != ending) s->end(proto::kByeHostClosed, true);
  ending.reset();
  // A session may be ending on another thread (its connection closed as the
  // host quit): an end returns early while another one is under way, or the
  // end cleared the current session and is still telling the window, the
  // input and the updater. Either way that thread still uses this Host, so
  // the Host stays until the session has told it and that call is done.
  {
    std::unique_lock lock(mu_);
    endsDone_.wait(lock, [this] { return session_ == nullptr && endsRunning_ == 0; });
  }
  // Cancels a download under way, then the update schedule, and waits for a
  // check or attempt still running.
  deps_.updater->Close();
  if (updSeq_) updSeq_->Stop();
}

Host::TimePoint Host::now() const {
  return (deps_.clock ? *deps_.clock : SystemClock()).Now();
}

void Host::Start() {
  if (sigThread_.joinable()) return;  // once
  ui_.SetID(id_);
  ui_.SetPassword(password());
  ui_.SetStatus("warn", kConnecting);
  sigThread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "qel-signal");
    sig_->Run();
  });
  Sequence* upd = deps_.updateSequence;
  if (!upd) {
    updSeq_ =
        std::make_unique<ThreadSequence>("qel-update", deps_.clock ? *deps_.clock : SystemClock());
    upd = updSeq_.get();
  }
  deps_.updater->updateLoop(*upd, *this);
}

// --- the Signal's callbacks (signaling thread) ---

void Host::onOpen() {
  sig_->Send(proto::helloHost(id_, settings_.deviceSecret, hostName()));
}

void Host::onClose() {
  if (!sig_->isStopped()) ui_.SetStatus("err", kUnreachable);
}

void Host::onMessage(const json& msg) {
  const std::string t = str(msg, "t");
  if (t == "registered")
    onRegistered(msg);
  else if (t == "incoming")
    onIncoming(msg);
  else if (t == "auth")
    onAuth(msg);
  else if (t == "signal")
    onSignal(msg);
  else if (t == "bye")
    onBye(msg);
  else if (t == "error")
    onError(msg);
}

void Host::onRegistered(const json& msg) {
  const std::string id = str(msg, "id");
  if (id != id_) {
    id_ = id;
    settings_.deviceId = id;
    settings_.save();
  }
  ui_.SetID(id);
  // The ID only: the password never goes to the log.
  if (!env("QEL_DEBUG").empty()) logf("DEBUG kayıt id=%s", id.c_str());
  if (!currentSession()) ui_.SetStatus("ok", kReady);
}

void Host::onIncoming(const json& msg) {
  const std::string sid = str(msg, "sid");
  const json from = obj(msg, "from");
  const std::string tech = str(from, "tech");

  const auto t = now();
  std::chrono::seconds locked{0};
  {
    std::lock_guard lock(mu_);
    locked = guard_.Remaining(t);
  }
  if (locked.count() > 0) {
    logf("giriş sınırı: %s reddedildi, %lld sn kaldı", sid.c_str(),
         static_cast<long long>(locked.count()));
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  if (!canReplace(tech)) {
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  const auto nonce = randomHex(16);
  if (!nonce) {
    logf("sınama oluşturulamadı: %s", nonce.error().message().c_str());
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  {
    std::lock_guard lock(mu_);
    while (!pendingByTime_.empty() &&
           (t - pendingByTime_.begin()->first > kChallengeLife || pending_.size() >= kMaxPending))
      dropPendingLocked(pending_.find(pendingByTime_.begin()->second));
    if (auto it = pending_.find(sid); it != pending_.end()) dropPendingLocked(it);
    auto byTime = pendingByTime_.emplace(t, sid);
    pending_[sid] = PendingAuth{*nonce, str(from, "name"), tech, t, byTime};
  }
  SendSignal(proto::challenge(sid, *nonce));
}

void Host::onAuth(const json& msg) {
  const std::string sid = str(msg, "sid");
  const auto t = now();
  PendingAuth entry;
  bool found = false;
  std::string pw;
  std::chrono::seconds locked{0};
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(sid); it != pending_.end()) {
      entry = it->second;
      dropPendingLocked(it);
      found = true;
    }
    pw = password_;
    locked = guard_.Remaining(t);
  }
  if (!found) return;  // unknown or already answered: no reply
  // Without a password (the random source failed) nothing can be proven.
  if (pw.empty()) {
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  // Challenges handed out before a lock began are not checked either,
  // otherwise collecting many challenges first would bypass the lock.
  if (locked.count() > 0) {
    logf("giriş sınırı: %s reddedildi, %lld sn kaldı", sid.c_str(),
         static_cast<long long>(locked.count()));
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  if (!canReplace(entry.tech)) {
    SendSignal(proto::authResult(sid, false, proto::kBusy));
    return;
  }
  if (!proto::proofMatches(pw, entry.nonce, sid, str(msg, "proof"))) {
    std::chrono::seconds lockFor{0};
    int count = 0;
    {
      std::lock_guard lock(mu_);
      lockFor = guard_.Failed(t);
      count = guard_.count();
    }
    if (lockFor.count() > 0)
      logf("giriş sınırı: %d yanlış parola, yeni izleyiciler %lld sn reddedilecek", count,
           static_cast<long long>(lockFor.count()));
    SendSignal(proto::authResult(sid, false, proto::kBadPassword));
    return;
  }

  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    guard_.Reset();
    takingOver_ = true;  // until the new session is recorded: updates wait
    endedEarly_ = nullptr;
    old = session_;
  }
  // The old viewer and the server hear "bye" "replaced" before the new
  // viewer's "auth-result".
  if (old) old->end(proto::kByeReplaced, true);
  old.reset();
  SendSignal(proto::authResult(sid, true));

  const std::string name = entry.from.empty() ? kDefaultPeer : entry.from;
  const auto ice =
      proto::parseICE(msg.is_object() && msg.contains("iceServers") ? msg["iceServers"] : json());
  auto made = deps_.sessions->newSession(*this, sid, name, ice);
  if (!made || !*made) {
    {
      std::lock_guard lock(mu_);
      takingOver_ = false;
    }
    logf("oturum başlatılamadı: %s",
         made ? "oturum oluşturulmadı" : made.error().message().c_str());
    SendSignal(proto::bye(sid, proto::kByeCaptureError));
    return;
  }
  std::shared_ptr<Session> s = std::move(*made);
  bool deadAlready = false;
  {
    std::lock_guard lock(mu_);
    takingOver_ = false;
    // A session whose connection failed before it could be recorded has
    // already told us it ended; recording it would leave a dead session
    // current.
    deadAlready = endedEarly_ == s.get();
    endedEarly_ = nullptr;
    if (!deadAlready) {
      session_ = s;
      sessionTech_ = entry.tech;
    }
  }
  if (deadAlready) return;
  deps_.keepAwake(true);
  ui_.SessionStarted(name);
  ui_.SetStatus("ok", kInSession);
}

void Host::onSignal(const json& msg) {
  auto s = currentSession();
  if (s && s->sid() == str(msg, "sid")) s->onSignal(obj(msg, "data"));
}

void Host::onBye(const json& msg) {
  auto s = currentSession();
  if (!s || s->sid() != str(msg, "sid")) return;
  // The viewer lost only its server connection; the direct one goes on.
  if (str(msg, "reason") == "peer-disconnected" && s->connected()) return;
  s->end("remote", false);
}

void Host::onError(const json& msg) {
  if (str(msg, "code") != "replaced") return;
  sig_->Stop();
  ui_.SetStatus("err", kReplaced);
}

// --- decisions and state ---

void Host::dropPendingLocked(std::map<std::string, PendingAuth>::iterator it) {
  pendingByTime_.erase(it->second.byTime);
  pending_.erase(it);
}

bool Host::canReplace(const std::string& tech) {
  std::shared_ptr<Session> s;
  std::string current;
  {
    std::lock_guard lock(mu_);
    s = session_;
    current = sessionTech_;
  }
  if (!s) return true;
  // The same technician may come back and take over his own session.
  if (!tech.empty() && tech == current) return true;
  return !s->connected() && now() - s->created() > kTakeOverAfter;
}

std::shared_ptr<Session> Host::currentSession() {
  std::lock_guard lock(mu_);
  return session_;
}

std::string Host::password() {
  std::lock_guard lock(mu_);
  return password_;
}

bool Host::sessionBusy() {
  std::lock_guard lock(mu_);
  return session_ != nullptr || takingOver_ || closing_;
}

bool Host::SendSignal(const json& msg) {
  return sig_->Send(msg);
}

void Host::sessionEnded(Session& s, const std::string& reason) {
  std::shared_ptr<Session> dropped;  // released after mu_, outside the lock
  bool otherCurrent = false;
  {
    std::lock_guard lock(mu_);
    // Counted before the current session is cleared: the destructor must
    // not find "no session" while this call still has the Host to use.
    ++endsRunning_;
    if (session_.get() == &s) {
      dropped = std::move(session_);
      session_.reset();
      sessionTech_.clear();
    } else {
      otherCurrent = session_ != nullptr;
      if (takingOver_) endedEarly_ = &s;
    }
  }
  deps_.input->ReleaseAll();
  // A session ending late, after another one took its place, must not put
  // the window, the display or the status back to idle under the new one.
  if (!otherCurrent) {
    deps_.keepAwake(false);
    ui_.SessionEnded(reason);
    deps_.updater->autoUpdate(*this);
    if (sig_->Connected()) ui_.SetStatus("ok", kReady);
  }
  dropped.reset();
  // Notified under the lock: the destructor, woken, may destroy endsDone_
  // as soon as it has the lock back, and nothing here touches the Host
  // after it is released.
  std::lock_guard lock(mu_);
  --endsRunning_;
  endsDone_.notify_all();
}

// --- the user's actions ---

void Host::NewPassword() {
  const auto p = randomPassword();
  if (!p) {
    // The password shown stays the one that is checked.
    logf("parola oluşturulamadı: %s", p.error().message().c_str());
    return;
  }
  {
    std::lock_guard lock(mu_);
    password_ = *p;
    guard_.Reset();  // the local user's way out of a lock-out
  }
  ui_.SetPassword(*p);
}

void Host::Disconnect() {
  if (auto s = currentSession()) s->end(proto::kByeHostClosed, true);
}

void Host::SendChat(const std::string& text) {
  auto s = currentSession();
  if (!s) return;
  // A line the viewer never got must not look like one it did (the
  // channel may not be open yet, or already closing).
  const bool sent = s->send(json{{"t", "chat"}, {"text", text}});
  ui_.Chat(sent ? "Siz" : kChatNotSent, text, true);
}

void Host::SendFiles() {
  auto s = currentSession();
  if (!s) return;
  if (!deps_.picker) {
    logLine("dosya gönderme: bu sürümde dosya seçici yok");
    return;
  }
  const auto paths = deps_.picker->PickFiles(kPickTitle);
  for (const auto& p : paths) {
    if (currentSession() != s) return;  // the session ended or was replaced meanwhile
    s->fx().Send(p);
  }
}

void Host::CancelTransfer(const std::string& dir, uint32_t id) {
  if (auto s = currentSession()) s->fx().Cancel(dir, id);
}

void Host::Unblock() {
  if (auto s = currentSession()) s->userUnblocked();
}

void Host::InstallUpdate() {
  deps_.updater->InstallUpdate(*this);
}

void Host::StopUpdate() {
  deps_.updater->StopUpdate();
}

bool Host::HasSession() {
  return currentSession() != nullptr;
}

}  // namespace qel
