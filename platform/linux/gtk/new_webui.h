#pragma once

#include <memory>

#include "shell/error.h"
#include "shell/task.h"
#include "ui/webui.h"

namespace qel::gtk {

// Creates the real window (title "Temrik", 420 x 600, developer tools off)
// with the desktop's folder helpers on the calling thread, which becomes the
// UI thread. Fails when there is no display to show it on. `tasks` runs the
// page functions and desktop calls that may block; it must outlive the window.
Result<std::unique_ptr<WebUI>> NewWebUI(BlockingPool& tasks);

}  // namespace qel::gtk
