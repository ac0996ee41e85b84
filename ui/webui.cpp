#include "ui/webui.h"

#include <cmath>
#include <filesystem>
#include <utility>

#include "shell/log.h"
#include "shell/util.h"
#include "shell/version.h"
#include "ui/resources.h"

namespace qel {

namespace {

// Pushed once, never kept: replaying them would, for example, switch a
// freshly loaded page into a session that has long ended.
bool isEventKey(const std::string& key) {
  return key == "chat" || key == "session" || key == "xfer" || key == "reason" || key == "updating";
}

// Lenient argument readers: the page is ours, but a wrong type must never
// take the host down.
std::string argText(const nlohmann::json& args, size_t i) {
  if (args.is_array() && i < args.size() && args[i].is_string()) return args[i].get<std::string>();
  return {};
}

bool argBool(const nlohmann::json& args, size_t i) {
  return args.is_array() && i < args.size() && args[i].is_boolean() && args[i].get<bool>();
}

}  // namespace

std::string scriptJSON(const nlohmann::json& obj) {
  const std::string raw = dumpJSON(obj);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line in older script parsers.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string updateScript(const nlohmann::json& obj, bool guarded) {
  std::string s = guarded ? "window.qelUpdate && window.qelUpdate(" : "window.qelUpdate(";
  s += scriptJSON(obj);
  s += ")";
  return s;
}

bool isInsideDir(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty() || path.empty()) return false;
  const fs::path base = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  // Compare element by element: "Temrik2/x" is not inside "Temrik".
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return t != target.end();
}

WebUI::WebUI(std::unique_ptr<NativeWindow> window, std::unique_ptr<Desktop> desktop,
             BlockingPool& tasks)
    : w_(std::move(window)),
      desktop_(std::move(desktop)),
      tasks_(tasks),
      state_(nlohmann::json::object({{"version", kVersion}})) {}

WebUI::~WebUI() = default;

void WebUI::runTask(std::function<void()> task) {
  if (!tasks_.TryPost(std::move(task))) logf("arayüz: görev başlatılamadı: kuyruk dolu");
}

nlohmann::json WebUI::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void WebUI::push(const nlohmann::json& obj) {
  {
    std::lock_guard lock(mu_);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!isEventKey(it.key())) state_[it.key()] = it.value();
    }
  }
  // The guard makes a push that arrives before the page's script has run a
  // no-op; the kept members reach the page later through qelReady.
  std::string script = updateScript(obj, /*guarded=*/true);
  NativeWindow* w = w_.get();
  w->Post([w, script = std::move(script)] { w->Eval(script); });
}

void WebUI::mode(WindowMode m) {
  NativeWindow* w = w_.get();
  w->Post([w, m] { w->SetMode(m); });
}

void WebUI::Block(bool on, const std::string& by) {
  push({{"block", {{"on", on}, {"by", by}}}});
}

void WebUI::Chat(const std::string& from, const std::string& text, bool me) {
  push({{"chat", {{"from", from}, {"text", text}, {"me", me}}}});
}

void WebUI::Quit() {
  NativeWindow* w = w_.get();
  w->Post([w] { w->Terminate(); });
}

void WebUI::SessionEnded(const std::string& reason) {
  push({{"session", "end"}, {"reason", reason}});
  mode(WindowMode::Normal);
}

void WebUI::SessionStarted(const std::string& peer) {
  push({{"session", "start"}, {"peer", peer}});
  mode(WindowMode::Panel);
  NativeWindow* w = w_.get();
  w->Post([w] { w->Attention(); });
}

void WebUI::SessionNote(const std::string& kind, const std::string& text) {
  push({{"note", {{"kind", kind}, {"text", text}}}});
}

void WebUI::SetID(const std::string& id) {
  push({{"id", id}});
}

void WebUI::SetPassword(const std::string& pass) {
  push({{"pass", pass}});
}

void WebUI::SetStatus(const std::string& kind, const std::string& text) {
  push({{"status", {{"kind", kind}, {"text", text}}}});
}

void WebUI::SetDesktop(const std::string& kind, const std::string& text) {
  push({{"desktop", {{"kind", kind}, {"text", text}}}});
}

void WebUI::Transfer(qel::Transfer t) {
  push({{"xfer", t}});
}

void WebUI::UpdateAvailable(const UpdateInfo& info) {
  push({{"update", info}});
}

void WebUI::UpdateProgress(int pct, const std::string& error) {
  push({{"updating", {{"pct", pct}, {"error", error}}}});
}

void WebUI::showFile(const std::string& path) {
  // Only files really inside the incoming-files folder: the path comes from
  // the page, whose content includes names chosen by the viewer.
  if (!isInsideDir(desktop_->DownloadDir(), path)) return;
  desktop_->ShowInFolder(path);
}

void WebUI::collapse(HostActions& host, bool collapsed) {
  if (!host.HasSession()) return;
  mode(collapsed ? WindowMode::Mini : WindowMode::Panel);
}

void WebUI::BindPageFunctions(HostActions& host) {
  NativeWindow& w = *w_;
  HostActions* h = &host;
  w.Bind("qelReady", [this](const nlohmann::json&) {
    nlohmann::json snapshot = state();
    w_->Eval(updateScript(snapshot, /*guarded=*/false));
  });
  w.Bind("qelNewPassword", [h](const nlohmann::json&) { h->NewPassword(); });
  w.Bind("qelDisconnect", [h](const nlohmann::json&) { h->Disconnect(); });
  w.Bind("qelSendChat", [h](const nlohmann::json& a) { h->SendChat(argText(a, 0)); });
  w.Bind("qelSendFiles", [this, h](const nlohmann::json&) { runTask([h] { h->SendFiles(); }); });
  w.Bind("qelCancelTransfer", [h](const nlohmann::json& a) {
    if (!a.is_array() || a.size() < 2 || !a[1].is_number()) return;
    // The fraction is dropped; a value that is no transfer id at all (negative,
    // too large, not finite) cancels nothing rather than a wrapped-around id.
    const double v = std::trunc(a[1].get<double>());
    if (!std::isfinite(v) || v < 0 || v > 4294967295.0) return;
    h->CancelTransfer(argText(a, 0), static_cast<uint32_t>(v));
  });
  w.Bind("qelOpenDownloads",
         [this](const nlohmann::json&) { desktop_->OpenFolder(desktop_->DownloadDir()); });
  w.Bind("qelShowFile", [this](const nlohmann::json& a) { showFile(argText(a, 0)); });
  w.Bind("qelInstallUpdate",
         [this, h](const nlohmann::json&) { runTask([h] { h->InstallUpdate(); }); });
  w.Bind("qelStopUpdate", [this, h](const nlohmann::json&) { runTask([h] { h->StopUpdate(); }); });
  w.Bind("qelUnblock", [this, h](const nlohmann::json&) { runTask([h] { h->Unblock(); }); });
  w.Bind("qelCollapse", [this, h](const nlohmann::json& a) { collapse(*h, argBool(a, 0)); });
}

void WebUI::Run(HostActions& host) {
  BindPageFunctions(host);
  w_->Load(pageHTML());
  w_->RunLoop();
}

}  // namespace qel
