/*
 * Finds the folder to update by resolving the program's path and accepting its parent folder only
 * when the marker lies beside the program.
 */
#include "platform/linux/update/install_folder.h"

#include <filesystem>

namespace qel::linux_update {

namespace fs = std::filesystem;

std::string runningProgram() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool isInstallFolder(const std::string& dir) {
  std::error_code ec;
  // With an error_code, a missing or unreadable path counts as false instead of throwing.
  return fs::is_regular_file(fs::path(dir) / kProgramName, ec) &&
         fs::is_regular_file(fs::path(dir) / kFolderMarker, ec);
}

std::string installFolderOf(const std::string& programPath) {
  if (programPath.empty()) return {};
  std::error_code ec;
  fs::path p = fs::canonical(programPath, ec);
  if (ec) p = programPath;  // unresolved: keep what was given
  const std::string dir = p.parent_path().string();
  return isInstallFolder(dir) ? dir : std::string();
}

}  // namespace qel::linux_update
