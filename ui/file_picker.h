#pragma once

#include <string>
#include <vector>

namespace qel {

// The native multi-file open dialog. Called from a worker task, never from
// the UI thread: the implementation shows the dialog on the UI thread and
// blocks the caller until the user has chosen. Returns the chosen paths in
// order; empty when the user cancelled, chose nothing, or the dialog failed.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual std::vector<std::string> PickFiles(const std::string& title) = 0;
};

}  // namespace qel
