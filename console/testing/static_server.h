/*
 * Binds and listens in the constructor, then hands the socket to one background thread that
 * accepts a connection, answers it and closes it before taking the next. A caller checks ok()
 * after construction and then points the browser at origin(). The port is settled before the
 * thread starts, so neither call needs a lock. Destruction stops the thread first and releases the
 * socket after it.
 */
#pragma once

// A tiny HTTP server on a free loopback port that serves the console's files
// for one test, with the Content-Security-Policy the page must live under:
// nothing but its own files, and the WebSocket of the test's signaling
// server. It answers one GET per connection and nothing else.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace qel::test {

class StaticServer {
 public:
  // Serves dir's index.html at "/", and console.css and console.js. csp is
  // sent with every page.
  StaticServer(std::string dir, std::string csp) : dir_(std::move(dir)), csp_(std::move(csp)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname writes the
    // choice back into a. If a step fails, port_ stays 0 and no thread starts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~StaticServer() {
    // Join before closing: serve() still polls fd_, and a closed descriptor's number could be
    // reused under it.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return port_ != 0; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "test-http");
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets an idle loop notice a stop request within about 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers. The size is tested before each read, so
    // req can reach 65535 + 4096 bytes.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::istringstream line(req.substr(0, req.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    // Drops the query: "/console.js?v=2" becomes "/console.js". Without a '?', npos keeps the
    // whole target.
    target = target.substr(0, target.find('?'));
    static const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"/", {"index.html", "text/html; charset=utf-8"}},
        {"/index.html", {"index.html", "text/html; charset=utf-8"}},
        {"/console.css", {"console.css", "text/css; charset=utf-8"}},
        {"/console.js", {"console.js", "text/javascript; charset=utf-8"}},
    };
    std::string status = "404 Not Found", type = "text/plain", body = "yok";
    // Only exact keys match, so request text never becomes part of the opened path.
    if (auto it = files.find(target); method == "GET" && it != files.end()) {
      std::ifstream f(dir_ + "/" + it->second.first, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      status = "200 OK";
      type = it->second.second;
      body = s.str();
    }
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Security-Policy: " + csp_ + "\r\nConnection: close\r\n\r\n";
    std::string all = head + body;
    for (size_t at = 0; at < all.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  std::string dir_, csp_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

}  // namespace qel::test
