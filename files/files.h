#pragma once

// The file transfer engine of one session, bound to the session's "file"
// data channel. Files go both ways over the same protocol:
//
//   text   {"t":"start","id":N,"name":"...","size":S}   a new transfer
//   binary [id, 4 bytes big-endian][file bytes...]       the next chunk
//   text   {"t":"end","id":N}                            all chunks sent
//   text   {"t":"abort","id":N,"dir":"in"|"out"}         stop a transfer;
//          "dir" is the direction as seen by the side that sends the abort
//
// Ids are chosen by the sending side, so incoming and outgoing transfers
// are separate number spaces.
//
// Incoming files are written as "<final path>.part" in the incoming-files
// folder and renamed to their final name only when "end" arrives; the final
// name is the announced name made safe (safeName) and free (uniquePath),
// free also of the final and ".part" names of the other active transfers.
// The rename never replaces a file: when something took the name in the
// meantime, the file goes to the next free " (n)" name.
//
// What a peer can make the engine hold is bounded: at most kMaxIncoming
// incoming transfers at once (a "start" beyond them is answered with an
// "abort" whose "reason" says so), no byte past a transfer's announced size
// (the transfer fails), and no record of a transfer that ended. Numbers
// that are not whole or out of range drop their message.
//
// Every transfer is reported to the window (Transfer of ui/ui.h) when it
// starts, when it reaches a final state, and at most every 150 ms in between.
//
// Example (the session, on its signaling thread):
//   auto fx = newFileXfer(fileChannel, [&ui](const Transfer& t) { ui.Transfer(t); },
//                         incomingDir);
//   // worker thread:   fx->Send("/Users/ayse/rapor.pdf");   // blocks
//   // UI thread:       fx->Cancel("in", 7);
//   // session's end:   fx->AbortAll();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "rtc/peer.h"
#include "rtc/track.h"
#include "signaling/session.h"
#include "ui/ui.h"

namespace qel {

// Called with a copy of a transfer each time it is reported. Runs on the
// thread that changed the transfer (channel event thread, a Send worker, the
// UI thread in Cancel, or the caller of AbortAll), never under a lock of the
// engine.
using TransferReport = std::function<void(const Transfer&)>;

// Returns the incoming-files folder, creating it if needed (the program
// passes the platform's download folder). Called on the channel's event
// thread for each incoming transfer. An empty answer fails that transfer.
using IncomingDir = std::function<std::string()>;

class FileXfer final : public FileOps, public std::enable_shared_from_this<FileXfer> {
 public:
  // Use newFileXfer; the handlers it registers need a shared owner.
  FileXfer(std::shared_ptr<DataChannel> dc, TransferReport report, IncomingDir incomingDir,
           std::chrono::milliseconds recheck, std::shared_ptr<FileLink> link);
  ~FileXfer() override;
  FileXfer(const FileXfer&) = delete;
  FileXfer& operator=(const FileXfer&) = delete;

  // Sends one file and returns when it is done, failed or cancelled. A path
  // that does not exist or is not a regular file is ignored without a
  // report. Any thread but the channel's event thread (it waits for the
  // channel's send buffer to drain). Several Sends may run at once.
  void Send(const std::string& path) override;

  // The user stops a transfer: dir "in" names an incoming one, anything else
  // an outgoing one. Tells the peer; a transfer no longer active is left
  // alone and nothing is sent or reported. Any thread (the UI thread).
  void Cancel(const std::string& dir, uint32_t id) override;

  // The connection is gone: every active transfer fails with "bağlantı
  // kesildi", incoming ".part" files are removed, nothing is sent. Runs on
  // the channel's close and at the session's end; a second run finds nothing
  // active. Any thread.
  void AbortAll();

  // One message of the channel, in arrival order. Channel event thread (the
  // handler newFileXfer registers calls it).
  void onMessage(bool text, std::span<const uint8_t> data);

  // The active transfers (ended ones are forgotten at once: their last
  // report went to the window); for tests and diagnostics.
  struct Snapshot {
    std::map<uint32_t, Transfer> in, out;
  };
  Snapshot transfers() const;

 private:
  struct Rec;
  void onStart(uint32_t id, const std::string& name, int64_t size);
  void onChunk(uint32_t id, std::span<const uint8_t> bytes);
  void onEnd(uint32_t id);
  void onAbort(uint32_t id, const std::string& dir);
  Result<void> sendFile(Rec& r, const std::string& path);
  // Waits until the channel's buffer is at most `limit`; false when the
  // transfer or the channel ended meanwhile.
  bool waitForRoom(Rec& r, uint64_t limit, std::chrono::milliseconds recheck);
  // Waits until `until` or a wake-up; false when the transfer ended.
  bool waitUntil(Rec& r, std::chrono::steady_clock::time_point until);
  // Tells the link what left the channel's buffer since the last look,
  // with `handed` bytes just given to it: what the transport sent, not what
  // waits in its queue (a rate that counted that would only justify
  // itself).
  void noteSent(uint64_t handed);
  void failIn(Rec& r, const std::string& why);
  void sendAbort(uint32_t id, std::string_view dir, std::string_view reason = {});
  // Drops an ended record from its map.
  void forget(const Rec& r);
  // The final and ".part" paths of the active incoming transfers but one.
  std::set<std::string> reservedNames(const Rec* except) const;
  void wakeSenders();
  std::optional<Transfer> cancelActive(bool incoming, uint32_t id);
  void emit(const std::optional<Transfer>& t) const;

  friend std::shared_ptr<FileXfer> newFileXfer(const std::shared_ptr<DataChannel>&, TransferReport,
                                               IncomingDir, std::chrono::milliseconds,
                                               std::shared_ptr<FileLink>);

  const std::shared_ptr<DataChannel> dc_;
  const TransferReport report_;
  const IncomingDir incomingDir_;
  const std::chrono::milliseconds recheck_;
  const std::shared_ptr<FileLink> link_;  // may be null: no limit

  // When the next chunk may go, shared by all outgoing transfers: together
  // they keep to the link's rate.
  std::mutex paceMu_;
  std::chrono::steady_clock::time_point nextChunk_{};  // guarded by paceMu_
  uint64_t lastBuffered_ = 0;                          // guarded by paceMu_

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Rec>> in_;   // guarded by mu_
  std::map<uint32_t, std::shared_ptr<Rec>> out_;  // guarded by mu_
  uint32_t nextID_ = 1;                           // guarded by mu_

  // Wakes senders waiting for the channel's send buffer to drain: the
  // buffered-amount-low event, a cancellation or the connection's end bump
  // the generation. A sender reads it before testing the buffer so that a
  // wake-up between test and wait is not lost.
  mutable std::mutex drainMu_;
  std::condition_variable drainCv_;
  uint64_t drainGen_ = 0;  // guarded by drainMu_
};

// Creates the engine on the "file" channel: sets the channel's
// buffered-amount-low threshold to 1 MiB and registers its message,
// close (AbortAll) and buffered-amount-low handlers. The handlers hold the
// engine weakly; the engine keeps the channel alive. A sender waiting for
// the buffer to drain looks again every `recheck` even without an event, in
// case the stack misses one (tests that prove the events wake it pass a long
// one). With a `link`, outgoing chunks keep to its rate: smaller chunks at
// a low rate (a 64 KiB message holds the link for a quarter of a second at
// 2 Mbit/s, control messages behind it), and no more in the channel's
// buffer than a quarter of a second of it.
std::shared_ptr<FileXfer> newFileXfer(const std::shared_ptr<DataChannel>& dc, TransferReport report,
                                      IncomingDir incomingDir,
                                      std::chrono::milliseconds recheck = std::chrono::seconds(1),
                                      std::shared_ptr<FileLink> link = nullptr);

// The file name used on disk for a name announced by the peer: only its last
// path element ("\" counts as a separator too), with control characters and
// <>:"/\|?* replaced by "_", invalid UTF-8 replaced by U+FFFD, cut to at
// most 200 bytes on a character boundary; "dosya" when nothing usable is
// left. The result never names a folder or leaves one.
std::string safeName(std::string_view name);

// Incoming transfers open at once.
inline constexpr size_t kMaxIncoming = 32;

// dir/name, or the first of "dir/base (1)ext", "dir/base (2)ext", ... at
// which neither the path nor the path with ".part" exists, nor is
// `reserved`; ext runs from the last "." of name. A running transfer's
// ".part" file thus keeps its final name reserved. Empty when the first
// 10000 names are all taken.
std::string uniquePath(const std::string& dir, const std::string& name);
std::string uniquePath(const std::string& dir, const std::string& name,
                       const std::function<bool(const std::string&)>& reserved);

}  // namespace qel
