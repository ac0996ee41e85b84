#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/error.h"
#include "shell/task.h"
#include "ui/host_actions.h"
#include "ui/native_window.h"
#include "ui/ui.h"

namespace qel {

// The host window: implements UI by pushing state objects into the page and
// answers the page's twelve functions through HostActions.
//
// Threads: the UI operations may be called from any thread; they touch the
// window only by posting to its queue, so one caller's pushes and mode
// changes reach the page in call order. Run() is called on the UI thread.
//
// In the main sequence (main thread throughout), with the platform's window:
//
//   qel::BlockingPool uiTasks("qel-ui-task", 2, 8);
//   auto ui = qel::gtk::NewWebUI(uiTasks);   // the window, not shown yet
//   if (!ui) { logf("pencere açılamadı: %s", ui.error().message().c_str()); ... }
//   auto host = NewHost(settings, **ui);     // reports to the window
//   host->Start();
//   (*ui)->Run(*host);                       // until closed or Quit()
//   host->Disconnect();
//   logLine("çıkış");
class WebUI final : public UI {
 public:
  // Page functions that may block (the file dialog, starting an update)
  // run on `tasks`, which must outlive this; a click while the pool is busy
  // with as many as it queues is dropped and logged.
  WebUI(std::unique_ptr<NativeWindow> window, std::unique_ptr<Desktop> desktop,
        BlockingPool& tasks);
  ~WebUI() override;
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // UI thread. Binds the page functions to host, loads the page and runs the
  // event loop until Quit() or the window is closed. host must outlive every
  // task started from the page (the main sequence owns both for the run).
  void Run(HostActions& host);

  // UI (any thread).
  void Block(bool on, const std::string& by) override;
  void Chat(const std::string& from, const std::string& text, bool me) override;
  void Quit() override;
  void SessionEnded(const std::string& reason) override;
  void SessionStarted(const std::string& peer) override;
  void SessionNote(const std::string& kind, const std::string& text) override;
  void SetID(const std::string& id) override;
  void SetPassword(const std::string& pass) override;
  void SetStatus(const std::string& kind, const std::string& text) override;
  void Transfer(qel::Transfer t) override;
  void UpdateAvailable(const UpdateInfo& info) override;
  void UpdateProgress(int pct, const std::string& error) override;

  // Which desktop the host shows, under the ID and password: kind "ok",
  // "warn" or "err" and a line for the user (where no route works, that
  // the screen cannot be shared here). Kept and replayed like the status.
  // Any thread.
  void SetDesktop(const std::string& kind, const std::string& text);

  // The kept page state (what qelReady replays). Any thread.
  nlohmann::json state() const;

  // The page functions by name, bound to host: what Run() registers. Each
  // runs on the UI thread. Exposed so tests can call them without a page.
  void BindPageFunctions(HostActions& host);

 private:
  void push(const nlohmann::json& obj);
  void mode(WindowMode m);
  // UI thread.
  void showFile(const std::string& path);
  void collapse(HostActions& host, bool collapsed);

  std::unique_ptr<NativeWindow> w_;
  std::unique_ptr<Desktop> desktop_;
  // Runs a page function off the UI thread. UI thread.
  void runTask(std::function<void()> task);

  BlockingPool& tasks_;

  mutable std::mutex mu_;
  nlohmann::json state_;  // guarded by mu_
};

// The script text that calls the page's qelUpdate with obj. The JSON has <,
// >, &, U+2028 and U+2029 written as \u escapes, so no text inside it can end
// the script or be taken as markup. guarded adds "window.qelUpdate && ", for
// pushes that may arrive before the page has defined the function.
std::string updateScript(const nlohmann::json& obj, bool guarded);
std::string scriptJSON(const nlohmann::json& obj);

// Whether path names an existing entry strictly inside dir, once both are
// resolved (symbolic links, "..", "."). A sibling whose name merely begins
// with dir's name is outside.
[[nodiscard]] bool isInsideDir(const std::string& dir, const std::string& path);

}  // namespace qel
