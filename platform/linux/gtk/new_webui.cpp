#include <memory>

#include "platform/linux/gtk/desktop.h"
#include "platform/linux/gtk/web_window.h"
#include "ui/webui.h"

namespace qel {

Result<std::unique_ptr<WebUI>> NewWebUI(BlockingPool& tasks) {
  auto window = gtk::WebWindow::Create();
  if (!window) return std::unexpected(window.error());
  return std::make_unique<WebUI>(std::move(*window), std::make_unique<gtk::LinuxDesktop>(tasks),
                                 tasks);
}

}  // namespace qel
