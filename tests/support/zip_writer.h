#pragma once

// Writes ZIP archives entry by entry for tests of the update's unpacking,
// including entries no honest archive holds (".." paths, absolute paths,
// links pointing out). Tests that include this link libarchive (through
// qel_platform_update).

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace qel::test {

struct ZipEntry {
  std::string name;
  std::string content;  // a file's bytes
  enum { kFile, kDir, kSymlink } type = kFile;
  std::string target;  // a link's target
  int mode = 0644;
};

inline ZipEntry zipFile(std::string name, std::string content, int mode = 0644) {
  return {std::move(name), std::move(content), ZipEntry::kFile, "", mode};
}
inline ZipEntry zipFolder(std::string name) {
  return {std::move(name), "", ZipEntry::kDir, "", 0755};
}
inline ZipEntry zipSymlink(std::string name, std::string target) {
  return {std::move(name), "", ZipEntry::kSymlink, std::move(target), 0777};
}

// False when the archive could not be written.
inline bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.type) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::kDir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ZipEntry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
    }
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    ok = archive_write_header(a, en) == ARCHIVE_OK;
    if (ok && e.type == ZipEntry::kFile)
      ok = archive_write_data(a, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace qel::test
