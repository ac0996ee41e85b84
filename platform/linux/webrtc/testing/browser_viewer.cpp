/*
 * Runs a browser as a child process and talks to it through a loopback HTTP server on its own
 * thread. Start() brings up the server, then the browser, and waits for the page request. After
 * that the two queues carry the messages: Send() fills one, which the page empties by polling, and
 * the page's posts fill the other, which Next() searches. One mutex guards both queues and the
 * loaded flag, and the condition variable wakes waiters when a post or the page request arrives.
 */
#include "platform/linux/webrtc/testing/browser_viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shell/fd_io.h"
#include "tests/support/child_guard.h"

namespace qel::test {
namespace {

// n is the total size wanted, not the amount still to read: with 100 bytes in out and n at 300, at
// most 200 more are read. Returns false if the stream ends or fails first.
bool readAll(int fd, std::string& out, size_t n) {
  while (out.size() < n) {
    char buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

void respond(int fd, const std::string& type, const std::string& body) {
  // The page reloads or polls again when an answer is lost.
  (void)WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

Result<std::unique_ptr<BrowserViewer>> BrowserViewer::Start() {
  // Reported at once here; later it would only show as a page that never loads.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    return fail("chromium is not installed");
  // From here on an early return destroys b, and its destructor undoes whatever has been started.
  std::unique_ptr<BrowserViewer> b(new BrowserViewer());
  std::ifstream in(QEL_WEBRTC_TESTING_DIR "/browser_viewer.html");
  std::stringstream ss;
  ss << in.rdbuf();
  b->page_ = ss.str();
  if (b->page_.empty()) return fail("viewer page not found");

  b->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 at bind, so the kernel picks a free one and getsockname() reads it back
  // for the page's URL.
  if (::bind(b->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(b->listenFd_, 16) != 0 ||
      ::getsockname(b->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail("cannot listen");
  b->port_ = ntohs(a.sin_port);
  // Started before the browser, which asks for the page right away. The thread reads page_ and
  // listenFd_ without the lock, so both are set by now.
  b->server_ = std::jthread([p = b.get()](std::stop_token st) { p->serve(st); });

  // mkdtemp() replaces the X's in place, so tmpl then holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-chromium-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("no temporary directory");
  b->profileDir_ = tmpl;
  std::vector<std::string> args = {"chromium",
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--user-data-dir=" + b->profileDir_,
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "http://127.0.0.1:" + std::to_string(b->port_) + "/"};
  // Built before the fork, since allocating in the child could hang on a lock that another thread
  // held at that moment. The pointers refer to the strings in args.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Asked before the fork, because in the child the calling thread becomes the main one.
  const bool fromMain = OnMainThread();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    BecomeGuardedChild(fromMain);  // its own group, so that freezing reaches every process
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp("chromium", argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  GuardGroup(pid);
  b->pid_ = pid;
  std::unique_lock lock(b->mu_);
  // The predicate also covers a page that was requested before this wait began.
  if (!b->cv_.wait_for(lock, std::chrono::seconds(20), [&] { return b->loaded_; }))
    return fail("the viewer page did not load");
  return b;
}

// The order matters: killing the browser closes its connections, which ends a read that handle()
// may be blocked in. The server thread is joined before its socket is closed, and the profile goes
// last, when the browser no longer uses it.
BrowserViewer::~BrowserViewer() {
  Kill();
  server_.request_stop();
  if (server_.joinable()) server_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::error_code ec;
  if (!profileDir_.empty()) std::filesystem::remove_all(profileDir_, ec);
}

// Wakes nobody, as the message waits for the page's next poll.
void BrowserViewer::Send(const json& m) {
  std::lock_guard lock(mu_);
  toPage_.push_back(m);
}

// The predicate does the search and the removal, both under the lock. With candidate, answer,
// candidate queued, asking for "answer" takes the second and leaves the others in order.
std::optional<json> BrowserViewer::Next(const std::string& t, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<json> out;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = fromPage_.begin(); it != fromPage_.end(); ++it) {
      if (str(*it, "t") == t) {
        out = std::move(*it);
        fromPage_.erase(it);
        return true;
      }
    }
    return false;
  });
  return out;
}

void BrowserViewer::Freeze() {
  // Negating the id addresses the group. Without the check, a pid_ of -1 would turn into a signal
  // to process 1.
  if (pid_ > 0) ::kill(-pid_, SIGSTOP);
}

void BrowserViewer::Thaw() {
  if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

// Resetting pid_ makes a second call, such as the destructor's after a test's own, do nothing.
void BrowserViewer::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ReleaseGroup(pid_);
  pid_ = -1;
}

// Server thread: one short request at a time.
void BrowserViewer::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit lets an idle server notice a stop request.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void BrowserViewer::handle(int fd) {
  std::string req;
  size_t headerEnd = std::string::npos;
  // The blank line may arrive split over two reads, so the whole text is searched again after
  // each.
  while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos) {
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return;
    req.append(buf, static_cast<size_t>(r));
  }
  std::string head = req.substr(0, headerEnd);
  // The last read may have brought part of the body along; readAll() fetches the rest.
  std::string body = req.substr(headerEnd + 4);
  size_t length = 0;
  // Both spellings are 16 characters long, hence the offset below. Without the header, length
  // stays 0 and no body is read.
  for (const char* key : {"Content-Length: ", "content-length: "})
    if (size_t pos = head.find(key); pos != std::string::npos)
      length = std::stoul(head.substr(pos + 16));
  if (!readAll(fd, body, length)) return;

  // The space after the slash keeps "/poll" from matching here.
  if (head.starts_with("GET / ")) {
    {
      std::lock_guard lock(mu_);
      loaded_ = true;
      cv_.notify_all();
    }
    respond(fd, "text/html", page_);
  } else if (head.starts_with("GET /poll")) {
    json out = json::array();
    {
      // The queue is emptied under the lock but sent after its release, so a slow connection does
      // not hold up Send().
      std::lock_guard lock(mu_);
      while (!toPage_.empty()) {
        out.push_back(std::move(toPage_.front()));
        toPage_.pop_front();
      }
    }
    respond(fd, "application/json", dumpJSON(out));
  } else if (head.starts_with("POST /post")) {
    // A body that does not parse is dropped, and the page still gets its answer.
    if (auto m = parseJSON(body)) {
      std::lock_guard lock(mu_);
      fromPage_.push_back(std::move(*m));
      cv_.notify_all();
    }
    respond(fd, "application/json", "{}");
  } else {
    (void)WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

std::optional<std::jthread> BrowserViewer::Negotiate(const std::shared_ptr<PeerConnection>& pc,
                                                     std::chrono::milliseconds timeout) {
  // Registered before the local description is set, since that is what starts candidate gathering.
  pc->OnLocalCandidate([this](const IceCandidate& c) {
    Send({{"t", "candidate"},
          {"c",
           {{"candidate", c.candidate},
            {"sdpMid", c.sdpMid.value_or("")},
            {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}}}});
  });
  auto offer = pc->CreateOffer();
  if (!offer || !pc->SetLocalDescription(*offer)) return std::nullopt;
  Send({{"t", "offer"}, {"sdp", offer->sdp}});
  auto answer = Next("answer", timeout);
  if (!answer || !pc->SetRemoteDescription({"answer", str(*answer, "sdp")})) return std::nullopt;
  // Candidates that came ahead of the answer are still queued, because Next("answer") skipped
  // them, and are added now that the remote description is set. The thread uses this, so it must
  // also end before the viewer does.
  return std::jthread([this, pc](std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = Next("candidate", std::chrono::milliseconds(100));
      if (!m) continue;
      json c = obj(*m, "c");
      IceCandidate ic{.candidate = str(c, "candidate"), .sdpMid = str(c, "sdpMid")};
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number())
        ic.sdpMLineIndex = static_cast<uint16_t>(c["sdpMLineIndex"].get<int>());
      (void)pc->AddIceCandidate(ic);
    }
  });
}

}  // namespace qel::test
