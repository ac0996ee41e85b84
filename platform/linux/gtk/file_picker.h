#pragma once

#include <string>
#include <vector>

#include "ui/file_picker.h"

namespace qel::gtk {

// The native multi-file open dialog (GtkFileChooserNative: the desktop's
// portal where there is one, else GTK's own dialog). PickFiles is called
// from a worker task; the dialog is shown on the UI thread and the caller
// waits for the user's choice. Called on the UI thread itself, or while no
// window loop runs, it returns nothing rather than wait for ever; when the
// loop ends with the dialog still open, the waiter returns nothing too.
class FilePicker final : public qel::FilePicker {
 public:
  std::vector<std::string> PickFiles(const std::string& title) override;
};

// Closes every file dialog still open; their waiters get nothing. UI thread;
// the window calls it when its loop ends.
void closeFileDialogs();

}  // namespace qel::gtk
