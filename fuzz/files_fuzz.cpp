// The "file" channel's receiving side against a temporary folder. The input
// is a list of events, each one kind byte, a two-byte big-endian length and
// that many bytes:
//   kind % 4 == 0  a text message ("start", "end", "abort" as JSON)
//   kind % 4 == 1  a binary message (4-byte id, then file bytes)
//   kind % 4 == 2  the user cancels the incoming transfer whose id is the
//                  first 4 bytes (big-endian)
//   kind % 4 == 3  the channel closes
// Checked after each input: nothing was created outside the incoming
// folder (beside it, or anywhere else in the run's sandbox), every transfer
// reported "done" has its file at its path, no two share one, and once
// the connection is gone no ".part" file is left.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "files/files.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_peer.h"

using namespace qel;
namespace fs = std::filesystem;

namespace {

struct Folders {
  fs::path root, incoming;
};

const Folders& folders() {
  static const Folders f = [] {
    Folders f{fuzz::sandbox() / "files", fuzz::sandbox() / "files" / "in"};
    fs::create_directories(f.incoming);
    return f;
  }();
  return f;
}

uint32_t be32(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < b.size(); ++i) v = (v << 8) | b[i];
  return v;
}

bool only(const fs::path& dir, const std::set<std::string>& allowed) {
  for (const auto& e : fs::directory_iterator(dir))
    if (!allowed.contains(e.path().filename().string())) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folders& f = folders();
  auto dc = std::make_shared<test::FakeDataChannel>("file");
  dc->Open();

  std::mutex mu;
  std::map<std::string, uint32_t> donePaths;  // final path -> id reported done there
  std::string twice;
  auto fx = newFileXfer(
      dc,
      [&](const Transfer& t) {
        if (t.state != "done") return;
        std::lock_guard lock(mu);
        if (!donePaths.emplace(t.path, t.id).second) twice = t.path;
      },
      [&] { return f.incoming.string(); });

  size_t i = 0;
  while (i < size) {
    const uint8_t kind = data[i++];
    size_t len = 0;
    if (i + 2 <= size) len = (size_t{data[i]} << 8) | data[i + 1];
    i = std::min(size, i + 2);
    len = std::min(len, size - i);
    std::span<const uint8_t> msg(data + i, len);
    i += len;
    switch (kind % 4) {
      case 0:
        dc->Receive(true, msg);
        break;
      case 1:
        dc->Receive(false, msg);
        break;
      case 2:
        fx->Cancel("in", be32(msg));
        break;
      case 3:
        dc->Close();
        break;
    }
  }

  if (!twice.empty()) fuzz::violated(("two transfers reported done at " + twice).c_str());
  for (const auto& [path, id] : donePaths)
    if (!fs::is_regular_file(fs::symlink_status(path)))
      fuzz::violated(("a finished file is gone: " + path).c_str());
  if (!only(f.root, {"in"})) fuzz::violated("a file was created beside the incoming folder");
  if (!only(fuzz::sandbox(), {"files", "home", "config", "data", "cache"}))
    fuzz::violated("a file was created in the sandbox");

  fx->AbortAll();
  // A ".part" stays only where the final rename failed, kept for the user
  // to rescue: with the transfer reported as an error.
  auto snap = fx->transfers();
  std::set<std::string> rescued;
  for (const auto& [id, t] : snap.in)
    if (t.state == "error" && !t.path.empty())
      rescued.insert(fs::path(t.path + ".part").filename());
  for (const auto& e : fs::directory_iterator(f.incoming)) {
    std::string name = e.path().filename().string();
    // A finished file may itself be named "*.part" by the viewer.
    if (donePaths.contains(e.path().string())) continue;
    if (name.ends_with(".part") && !rescued.contains(name))
      fuzz::violated(("a .part file outlived its transfer: " + name).c_str());
  }

  fx.reset();
  dc.reset();
  for (const auto& e : fs::directory_iterator(f.incoming)) fs::remove_all(e.path());
  return 0;
}
