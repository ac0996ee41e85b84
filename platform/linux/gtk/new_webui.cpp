/*
 * Builds the GTK window first, then hands it with the Linux desktop helpers to one WebUI.
 */
#include "platform/linux/gtk/new_webui.h"

#include "platform/linux/gtk/desktop.h"
#include "platform/linux/gtk/web_window.h"

namespace qel::gtk {

Result<std::unique_ptr<WebUI>> NewWebUI(BlockingPool& tasks) {
  auto window = WebWindow::Create();
  // Passes on the window's own error before anything else is built.
  if (!window) return std::unexpected(window.error());
  return std::make_unique<WebUI>(std::move(*window), std::make_unique<LinuxDesktop>(tasks), tasks);
}

}  // namespace qel::gtk
