// Shows the host window with a scripted stand-in for the controller: an ID
// and a password at once, a viewer connecting after two seconds, a chat line,
// one file coming in and one going out. The page's buttons act on the stand-in
// (new password, chat echo, cancel, disconnect, collapse).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/linux/gtk/awake.h"
#include "platform/linux/gtk/desktop.h"
#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/new_webui.h"
#include "platform/linux/gtk/ui_queue.h"
#include "shell/util.h"
#include "ui/host_actions.h"
#include "ui/webui.h"

namespace {

using namespace std::chrono_literals;

class DemoHost : public qel::HostActions {
 public:
  explicit DemoHost(qel::UI& ui) : ui_(ui) {}

  void start() {
    ui_.SetID("482913705");
    NewPassword();
    ui_.SetStatus("warn", "Sunucuya bağlanılıyor…");
    // The script runs as timed tasks on the window's own queue, so the
    // demo needs no thread of its own.
    qel::Sequence& ui = qel::gtk::uiQueue();
    (void)ui.PostDelayed(1s, [this] {
      ui_.SetStatus("ok", "Hazır — bağlantı bekleniyor");
      ui_.UpdateAvailable({"1.6.0", "", "", 18'400'000});
    });
    (void)ui.PostDelayed(3s, [this] {
      session_ = true;
      ui_.SessionStarted("Ayşe Demir");
    });
    (void)ui.PostDelayed(4s, [this] {
      ui_.Chat("Ayşe Demir",
               "Merhaba! Ekranınızı görüyorum.\n<b>Etiketler</b> olduğu gibi görünür.", false);
    });
    for (int i = 0; i <= 10; ++i) {
      (void)ui.PostDelayed(4s + i * 300ms, [this, i] {
        if (!session_) return;
        qel::Transfer in{7, "in", "kurulum-notlari.pdf", 3'500'000, 0, "active", "", ""};
        in.done = in.size * i / 10;
        if (i == 10) {
          in.state = "done";
          in.path = qel::downloadDir() + "/" + in.name;
        }
        ui_.Transfer(in);
      });
    }
  }

  void NewPassword() override { ui_.SetPassword("kalem" + std::to_string(10 + n_++ % 90)); }
  void Disconnect() override {
    if (!session_.exchange(false)) return;
    ui_.SessionEnded("host-closed");
  }
  void SendChat(const std::string& text) override { ui_.Chat("Siz", text, true); }
  void SendFiles() override {
    qel::gtk::FilePicker picker;
    uint32_t id = 1;
    for (const auto& p : picker.PickFiles("Gönderilecek dosyaları seçin")) {
      ui_.Transfer({id++, "out", p.substr(p.find_last_of('/') + 1), 1000, 1000, "done", "", ""});
    }
  }
  void CancelTransfer(const std::string& dir, uint32_t id) override {
    ui_.Transfer({id, dir, "iptal", 1, 0, "cancelled", "", ""});
  }
  void Unblock() override { ui_.Block(false, "user"); }
  void InstallUpdate() override {
    for (int p = 0; p <= 100; p += 20) {
      ui_.UpdateProgress(p, "");
      std::this_thread::sleep_for(300ms);
    }
    ui_.UpdateProgress(-1, "güncelleme: demo");
  }
  void StopUpdate() override { ui_.UpdateProgress(-1, "Güncelleme durduruldu"); }
  bool HasSession() override { return session_; }

 private:
  qel::UI& ui_;
  std::atomic<bool> session_{false};
  int n_ = 42;
};

}  // namespace

int main() {
  qel::BlockingPool uiTasks("qel-ui-task", 2, 8);
  auto ui = qel::gtk::NewWebUI(uiTasks);
  if (!ui) {
    std::fprintf(stderr, "pencere açılamadı: %s\n", ui.error().message().c_str());
    return 1;
  }
  DemoHost host(**ui);
  host.start();
  (*ui)->Run(host);
  host.Disconnect();
  return 0;
}
