/*
 * Answers HTTP requests from two sources: byte arrays built into the program and regular files
 * below a configured folder. Both handlers set the shared headers first and check the method next,
 * so refusals carry those headers too. An embedded file goes out whole from static memory. A
 * folder file is opened component by component and sent from its descriptor, each written piece
 * triggering the next read. The config is only read, and the state of a running download belongs
 * to its message.
 */
#include "server/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "server/download_page.h"
#include "server/turn.h"
#include "shell/util.h"

namespace qel::server {

namespace {

// The adjacent literals join into one header value, so every piece but the last must end in a
// space. Inline scripts and styles stay blocked, so a page has to load both from this origin.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Replacing instead of appending lets a handler call this first and override a single value later.
void commonHeaders(SoupServerMessage* msg, const ServerConfig& config) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Content-Security-Policy", kCsp);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  // A browser that accepts this refuses plain HTTP to the host for 31536000 s, which is 365 days,
  // so it is tied to a configured certificate.
  if (!config.certFile.empty())
    soup_message_headers_replace(h, "Strict-Transport-Security", "max-age=31536000");
}

// On false the 405 answer is already filled in, and the caller only has to return.
bool readOnlyMethod(SoupServerMessage* msg) {
  const char* m = soup_server_message_get_method(msg);
  // libsoup interns method names, so comparing pointers is enough.
  if (m == SOUP_METHOD_GET || m == SOUP_METHOD_HEAD) return true;
  soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
  return false;
}

void notFound(SoupServerMessage* msg) {
  soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                   "bulunamadı\n", 11);
}

void consoleHandler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                    gpointer data) {
  const auto* config = static_cast<const ServerConfig*>(data);
  commonHeaders(msg, *config);
  if (!readOnlyMethod(msg)) return;
  // "/app.js" becomes "app.js"; "/", a null path and a path without a leading slash all end up as
  // index.html.
  std::string name = path && path[0] == '/' ? path + 1 : "";
  if (name.empty()) name = "index.html";
  if (name == "config.json") {
    // Built for each request because the ICE entries depend on the current time. body is a local,
    // so the response has to copy it.
    const std::string body =
        dumpJSON(json{{"iceServers", IceServers(config->turn, std::time(nullptr))}});
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    // Has to follow commonHeaders, whose no-cache would still let a cache store this
    // time-dependent answer.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                                 "no-store");
    return;
  }
  // Names are compared whole with the embedded list, so the request text never reaches the file
  // system here.
  for (const auto& f : ConsoleFiles()) {
    if (name == f.name) {
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_server_message_set_response(msg, ContentType(name).c_str(), SOUP_MEMORY_STATIC,
                                       reinterpret_cast<const char*>(f.data), *f.size);
      return;
    }
  }
  notFound(msg);
}

// Opens a regular file below root by path components, refusing "..", ".",
// hidden names, empty components and every symbolic link on the way.
int openBelow(const std::string& root, const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= matters for a trailing slash: "a/" yields "a" and then an empty part, which is refused.
  // An empty rel fails the same way. All parts are checked before anything is opened.
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const std::string part =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A NUL inside a part would cut the name short in c_str(), and the name opened would differ
    // from the name checked.
    if (part.empty() || part[0] == '.' || part.find('\0') != std::string::npos) return -1;
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // root comes from the configuration and may itself be a link; the ban on links starts below it.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    // Each step starts from the directory already held, so renaming a parent meanwhile cannot
    // redirect the walk. A failed step leaves dir at -1, which ends the loop.
    const int next = ::openat(dir, parts[i].c_str(), flags);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return -1;
  struct stat st {};
  // The last part was opened whatever its type, so directories, FIFOs and devices are turned away
  // here.
  if (::fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(dir);
    return -1;
  }
  return dir;
}

// A file being sent from its open descriptor.
struct Download {
  int fd;
  uint64_t left;  // bytes still promised by Content-Length
  // Owns the descriptor, so a copy of this struct would close it twice.
  ~Download() { ::close(fd); }
};

// Server thread: the first piece, and each next one once libsoup wrote the
// last (the body is not kept, so one piece is in memory at a time).
void nextPiece(SoupServerMessage* msg, gpointer p) {
  auto* d = static_cast<Download*>(p);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (d->left == 0) return soup_message_body_complete(body);
  constexpr size_t kPiece = 64 * 1024;
  auto* buf = static_cast<char*>(g_malloc(kPiece));
  // Capping the read at left keeps a file that grew meanwhile from exceeding the announced length.
  const ssize_t n = ::read(d->fd, buf, std::min<uint64_t>(kPiece, d->left));
  if (n <= 0) {
    // The file shrank or failed under the download: the promised length
    // cannot be kept, so the connection ends.
    g_free(buf);
    if (GIOStream* s = soup_server_message_steal_connection(msg)) {
      g_io_stream_close(s, nullptr, nullptr);
      g_object_unref(s);
    }
    return;
  }
  d->left -= static_cast<uint64_t>(n);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

void indirHandler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  const auto* config = static_cast<const ServerConfig*>(data);
  commonHeaders(msg, *config);
  if (!readOnlyMethod(msg)) return;
  // The raw path, decoded here once: an encoded "/" or ".." is judged after
  // decoding, like any other.
  const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
  constexpr std::string_view prefix = "/indir/";
  if (!raw || !std::string_view(raw).starts_with(prefix)) return notFound(msg);
  // Null means a malformed escape or an encoded NUL. "%2e%2e%2fx" decodes to "../x", which
  // openBelow then refuses.
  char* decoded = g_uri_unescape_string(raw + prefix.size(), nullptr);
  if (!decoded) return notFound(msg);
  const std::string rel = decoded;
  g_free(decoded);
  if (rel.empty()) {
    const std::string page = DownloadPage(config->indirDir);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, page.data(),
                                     page.size());
    return;
  }
  const int fd = openBelow(config->indirDir, rel);
  if (fd < 0) return notFound(msg);
  struct stat st {};
  // The size is read from the descriptor, so it describes the file being sent even if the path now
  // leads to another.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return notFound(msg);
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, ContentType(rel).c_str(), nullptr);
  soup_message_headers_set_content_length(headers, st.st_size);
  if (soup_server_message_get_method(msg) == SOUP_METHOD_HEAD) {
    ::close(fd);
    return;
  }
  // Read a piece at a time from the open file, never mapped: a file replaced
  // or cut short meanwhile ends this download, not the process.
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  // The message owns d from here on: finished or broken off, the download is freed with the
  // message, which closes the descriptor.
  auto* d = new Download{fd, static_cast<uint64_t>(st.st_size)};
  g_object_set_data_full(G_OBJECT(msg), "qel-download", d,
                         [](gpointer p) { delete static_cast<Download*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(&nextPiece), d);
  nextPiece(msg, d);
}

}  // namespace

std::string ContentType(const std::string& name) {
  static const std::map<std::string, std::string> byExt = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"sig", "text/plain; charset=utf-8"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  // "a.tar.gz" counts as gz. In "v1.2/readme" the last dot belongs to a folder, so the generic
  // type is returned. The lookup is case-sensitive: "A.PNG" is generic too.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos)
    return "application/octet-stream";
  auto it = byExt.find(name.substr(dot + 1));
  return it == byExt.end() ? "application/octet-stream" : it->second;
}

void AddHttpHandlers(SoupServer* server, const ServerConfig& config) {
  // The cast only satisfies libsoup's untyped user data; the handlers turn it back into a const
  // pointer.
  auto* cfg = const_cast<ServerConfig*>(&config);
  soup_server_add_handler(server, "/", &consoleHandler, cfg, nullptr);
  // libsoup picks the handler with the longest matching path, so this one takes precedence over
  // "/" for its subtree. With no folder configured, such requests fall to the console handler.
  if (!config.indirDir.empty())
    soup_server_add_handler(server, "/indir/", &indirHandler, cfg, nullptr);
}

}  // namespace qel::server
