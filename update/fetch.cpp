#include "update/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <libsoup/soup.h>

#include "shell/fd_io.h"
#include "shell/util.h"

namespace qel::update {
namespace {

// One GET on a private main context made thread-default for its lifetime:
// every callback of libsoup runs inside Send/Read on the calling thread. A
// timer on that context cancels the request at its deadline; an outer
// cancellation is forwarded to the same internal cancellable, also on that
// context: libsoup's own cancellation handlers run on the thread that
// cancels, and one running beside the request's thread tore a connection
// down under it.
class Request {
 public:
  Request(GCancellable* outer, std::chrono::milliseconds deadline)
      : ctx_(g_main_context_new()), cancel_(g_cancellable_new()), deadline_(deadline) {
    g_main_context_push_thread_default(ctx_);
    session_ = soup_session_new();
    timer_ = g_timeout_source_new(static_cast<guint>(deadline.count()));
    g_source_set_callback(timer_, &Request::onDeadline, this, nullptr);
    g_source_attach(timer_, ctx_);
    if (outer) {
      outer_ = static_cast<GCancellable*>(g_object_ref(outer));
      // Runs on the thread that cancels outer (here at once if it already
      // is) and only hands the cancellation to this context. Not GLib's
      // cancellable source: destroyed while another thread cancelled, it
      // could keep a reference of its own that nothing dropped (GLib 2.74;
      // 3 in 240 loaded runs of the updater's close test leaked it).
      outerHandler_ =
          g_cancellable_connect(outer_, G_CALLBACK(&Request::onOuterCancelled), this, nullptr);
    }
  }

  ~Request() {
    if (outer_) {
      // Waits for a handler running on another thread; none runs after.
      if (outerHandler_) g_cancellable_disconnect(outer_, outerHandler_);
      g_object_unref(outer_);
    }
    if (stream_) {
      // Closing a body that was not read to its end would otherwise read the
      // rest of it first.
      g_cancellable_cancel(cancel_);
      g_object_unref(stream_);
    }
    if (msg_) g_object_unref(msg_);
    g_object_unref(session_);
    g_source_destroy(timer_);
    g_source_unref(timer_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_object_unref(cancel_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Sends the request; the HTTP status once the headers arrived.
  Result<int> Send(const std::string& url) {
    msg_ = soup_message_new("GET", url.c_str());
    if (!msg_) return std::unexpected(Error("geçersiz adres: " + url));
    GAsyncResult* res = await([&](GAsyncReadyCallback cb, gpointer data) {
      soup_session_send_async(session_, msg_, G_PRIORITY_DEFAULT, cancel_, cb, data);
    });
    GError* err = nullptr;
    stream_ = soup_session_send_finish(session_, res, &err);
    g_object_unref(res);
    if (!stream_) return std::unexpected(failure(err));
    return static_cast<int>(soup_message_get_status(msg_));
  }

  // The body's declared length, or -1 when the response has none.
  int64_t ContentLength() const {
    SoupMessageHeaders* h = soup_message_get_response_headers(msg_);
    if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH) return -1;
    return static_cast<int64_t>(soup_message_headers_get_content_length(h));
  }

  // Reads up to n bytes of the body; 0 at its end.
  Result<size_t> Read(char* buf, size_t n) {
    GAsyncResult* res = await([&](GAsyncReadyCallback cb, gpointer data) {
      g_input_stream_read_async(stream_, buf, n, G_PRIORITY_DEFAULT, cancel_, cb, data);
    });
    GError* err = nullptr;
    const gssize got = g_input_stream_read_finish(stream_, res, &err);
    g_object_unref(res);
    if (got < 0) return std::unexpected(failure(err));
    return static_cast<size_t>(got);
  }

 private:
  // Starts an asynchronous call (given its callback and data) and runs this
  // request's context until it completes; its result, owned by the caller.
  template <typename Start>
  GAsyncResult* await(Start start) {
    GAsyncResult* res = nullptr;
    start(
        [](GObject*, GAsyncResult* r, gpointer data) {
          *static_cast<GAsyncResult**>(data) = static_cast<GAsyncResult*>(g_object_ref(r));
        },
        &res);
    while (!res) g_main_context_iteration(ctx_, TRUE);
    return res;
  }

  static gboolean onDeadline(gpointer self) {
    auto* r = static_cast<Request*>(self);
    r->timedOut_ = true;
    g_cancellable_cancel(r->cancel_);
    return G_SOURCE_REMOVE;
  }
  // On the cancelling thread: ctx_ and cancel_ are set before the handler
  // is connected and outlive it.
  static void onOuterCancelled(GCancellable*, gpointer self) {
    auto* r = static_cast<Request*>(self);
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_HIGH);
    g_source_set_callback(src, &Request::onOuterCancel, g_object_ref(r->cancel_), g_object_unref);
    g_source_attach(src, r->ctx_);
    g_source_unref(src);
  }

  // On this request's context.
  static gboolean onOuterCancel(gpointer inner) {
    g_cancellable_cancel(static_cast<GCancellable*>(inner));
    return G_SOURCE_REMOVE;
  }

  Error failure(GError* err) const {
    std::string text = err ? err->message : "bilinmeyen hata";
    if (err) g_error_free(err);
    if (timedOut_)
      return Error("zaman aşımı (" + std::to_string(deadline_.count() / 1000) + " sn)");
    return Error(text);
  }

  GMainContext* ctx_;
  GCancellable* cancel_;
  GCancellable* outer_ = nullptr;
  gulong outerHandler_ = 0;
  std::chrono::milliseconds deadline_;
  SoupSession* session_ = nullptr;
  SoupMessage* msg_ = nullptr;
  GInputStream* stream_ = nullptr;
  GSource* timer_ = nullptr;
  bool timedOut_ = false;  // only touched on the calling thread
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error errnoError(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> fetchSmall(const std::string& url, const HttpLimits& limits) {
  Request req(nullptr, limits.smallDeadline);
  auto status = req.Send(url);
  if (!status) return std::unexpected(status.error());
  if (*status != 200)
    return std::unexpected(Error("sürüm bilgisi alınamadı (" + std::to_string(*status) + ")"));
  std::string body;
  std::vector<char> buf(64 << 10);
  while (body.size() < limits.smallMax) {
    auto got = req.Read(buf.data(), std::min(buf.size(), limits.smallMax - body.size()));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    body.append(buf.data(), *got);
  }
  return body;
}

Result<void> download(Cancellation& cancel, const UpdateInfo& info, const std::string& path,
                      const Progress& progress, const HttpLimits& limits) {
  Request req(cancel.native(), limits.downloadDeadline);
  auto status = req.Send(info.url);
  if (!status) return std::unexpected(status.error());
  if (*status != 200) return fail("indirme başarısız (" + std::to_string(*status) + ")");

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(errnoError(path));

  int64_t total = req.ContentLength();
  if (total < 1) total = info.size;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(limits.block);
  int64_t done = 0;
  std::optional<int> last;
  for (;;) {
    auto got = req.Read(buf.data(), buf.size());
    if (!got) {
      ::close(fd);
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    if (auto w = WriteAll(fd, std::string_view(buf.data(), *got)); !w) {
      ::close(fd);
      return std::unexpected(Error(path + ": " + w.error().msg));
    }
    EVP_DigestUpdate(sha.get(), buf.data(), *got);
    done += static_cast<int64_t>(*got);
    if (total > 0) {
      const int pct = static_cast<int>(done * 100 / total);
      if (pct != last) {
        last = pct;
        if (progress) progress(pct);
      }
    }
  }
  if (::close(fd) != 0) return std::unexpected(errnoError(path));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  if (info.sha256.empty() || toHex(digest, len) != lower(info.sha256)) {
    ::unlink(path.c_str());
    return fail("indirilen dosya doğrulanamadı");
  }
  return ok();
}

}  // namespace qel::update
