/*
 * Turns a downloaded ZIP into a folder on disk and picks the installation folder inside it.
 * Unpacking reads the archive twice with libarchive: a first pass looks at the headers alone and
 * judges names, links, sizes and entry count, then a second pass with a fresh reader writes the
 * entries. The passes share no state but the archive's path, so the file must not change between
 * them. A failure during the second pass leaves what was already written in the destination. The
 * folder lookup is a separate step, to be called after a successful unpack.
 */
#include "platform/linux/update/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "platform/linux/update/install_folder.h"

namespace qel::linux_update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCannotOpen = "arşiv açılamadı: ";
// A signed archive is trusted, but a mistake in one must not fill the disk.
constexpr int64_t kMaxTotalBytes = int64_t{4} << 30;
// Empty files and folders add nothing to the byte total, so their number needs a limit of its own.
constexpr size_t kMaxEntries = 100000;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

Result<Reader> openZip(const std::string& path) {
  Reader a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  // The error text belongs to the reader, so it is copied into the message before the return frees
  // the reader.
  if (archive_read_open_filename(a.get(), path.c_str(), 64 << 10) != ARCHIVE_OK)
    return fail(kCannotOpen + std::string(archive_error_string(a.get())));
  return a;
}

// The parts of a relative path; empty parts and "." dropped.
std::vector<std::string> parts(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" permits one last round at the very end, which yields an empty part that is dropped:
  // "a//./b/" gives "a" and "b".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& ps) {
  std::string s;
  for (const auto& p : ps) s += (s.empty() ? "" : "/") + p;
  return s;
}

// An entry's own path: relative, without "..".
bool safePath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  const auto ps = parts(p);
  // A name such as "./" has no parts left and is refused too.
  return !ps.empty() && std::none_of(ps.begin(), ps.end(), [](const auto& s) { return s == ".."; });
}

// A symbolic link's target, resolved from the link's folder, must stay in
// the unpack folder without passing through another link of the archive
// (which could point anywhere inside, and ".." from there anywhere else).
bool safeLinkTarget(const std::string& linkPath, const std::string& target,
                    const std::set<std::string>& links) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at = parts(linkPath);
  // Drops the link's own name, leaving its folder. The name has passed safePath, so there is at
  // least one part to drop.
  at.pop_back();
  for (const auto& step : parts(target)) {
    // Looks at the place reached before each step, so a target may end on a link but not go
    // through one. For the link "a/b/l", "../c" leads to "a/c", while "../../../x" runs out of
    // folders at the third "..".
    if (links.contains(join(at))) return false;
    if (step == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(step);
    }
  }
  return true;
}

// An archive's relative path below dest.
std::string under(const std::string& dest, const char* rel) {
  std::string p = dest;
  p += '/';
  p += rel;
  return p;
}

// Every entry is checked before anything is written.
Result<void> check(const std::string& path) {
  auto a = openZip(path);
  if (!a) return std::unexpected(a.error());
  struct Link {
    std::string path, target;
  };
  std::vector<Link> symlinks;
  std::set<std::string> linkPaths;
  int64_t total = 0;
  size_t count = 0;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (!safePath(name)) return fail(kCannotOpen + std::string("güvensiz girdi: ") + name);
    // A hard link names its target from the archive's root, so the rule for entry names fits; a
    // symbolic link's target starts at the link's folder.
    if (const char* hard = archive_entry_hardlink(e); hard && !safePath(hard))
      return fail(kCannotOpen + std::string("güvensiz bağlantı: ") + name);
    if (const char* sym = archive_entry_symlink(e)) {
      // Rejoining the parts gives "a/./l" and "a//l" the same spelling, "a/l", which the lookup in
      // safeLinkTarget depends on.
      symlinks.push_back({join(parts(name)), sym});
      linkPaths.insert(join(parts(name)));
    }
    // A negative size must not lower the total.
    total += std::max<int64_t>(0, archive_entry_size(e));
    if (++count > kMaxEntries || total > kMaxTotalBytes)
      return fail(kCannotOpen + std::string("arşiv çok büyük"));
  }
  // Any result but ARCHIVE_OK ends the loop, warnings included; only the regular end of the
  // archive passes.
  if (r != ARCHIVE_EOF) return fail(kCannotOpen + std::string(archive_error_string(a->get())));
  // Waits until all headers are read, since a target may pass through a link that comes later in
  // the archive.
  for (const auto& l : symlinks)
    if (!safeLinkTarget(l.path, l.target, linkPaths))
      return fail(kCannotOpen + std::string("güvensiz bağlantı: ") + l.path);
  return ok();
}

}  // namespace

Result<void> unpackZip(const std::string& archivePath, const std::string& destPath) {
  if (auto c = check(archivePath); !c) return c;
  std::error_code ec;
  fs::create_directories(destPath, ec);
  // Without links of its own: libarchive refuses to write through any.
  const std::string dest = ec ? std::string() : fs::canonical(destPath, ec).string();
  // Covers both steps: canonical is skipped when creating the folder failed, so the first error is
  // kept.
  if (ec) return fail(kCannotOpen + destPath + ": " + ec.message());

  auto a = openZip(archivePath);
  if (!a) return std::unexpected(a.error());
  Writer w(archive_write_disk_new(), &archive_write_free);
  // libarchive's own guards as well: no "..", no writing through a link.
  // (The names were checked to be relative; dest makes them absolute.)
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  auto failWith = [&](archive* which) {
    return fail(kCannotOpen + std::string(archive_error_string(which)));
  };
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK) {
    archive_entry_set_pathname(e, under(dest, archive_entry_pathname(e)).c_str());
    // The target needs the same prefix as the name, or it would be looked up from the process's
    // working directory. A symbolic link's text stays as it is.
    if (const char* hard = archive_entry_hardlink(e))
      archive_entry_set_hardlink(e, under(dest, hard).c_str());
    if (archive_write_header(w.get(), e) != ARCHIVE_OK) return failWith(w.get());
    if (archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int d = ARCHIVE_OK;
      while ((d = archive_read_data_block(a->get(), &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(w.get(), buf, size, offset) != ARCHIVE_OK)
          return failWith(w.get());
      if (d != ARCHIVE_EOF) return failWith(a->get());
    }
    if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) return failWith(w.get());
  }
  if (r != ARCHIVE_EOF) return failWith(a->get());
  // libarchive sets folders' permissions and times only on closing, so the result is checked here;
  // the Writer's deleter would drop it.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return failWith(w.get());
  return ok();
}

Result<std::string> newInstallFolder(const std::string& unpacked) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(unpacked, ec)) {
    std::error_code dec;
    if (d.is_directory(dec) && !d.is_symlink(dec) && isInstallFolder(d.path().string()))
      found.push_back(d.path().string());
  }
  if (found.empty()) return fail("arşivde uygulama yok");
  // Directory iteration has no fixed order. The comparison is by bytes, so "app-10" comes before
  // "app-9".
  return *std::min_element(found.begin(), found.end());
}

}  // namespace qel::linux_update
