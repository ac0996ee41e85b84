/*
 * Turns libsoup's asynchronous WebSocket calls into blocking ones for tests. Each WsClient owns a
 * GLib context, and the connect result, incoming messages and the close arrive there as callbacks,
 * which run only while one of its calls iterates that context. The callbacks store what they learn
 * in members, and the waiting calls hand pump a predicate over those members, so one thread
 * suffices and no lock is needed. HttpGet stands apart: it makes a session and a context for one
 * request and frees both before returning.
 */
#include "tests/support/ws_client.h"

#include <glib.h>
#include <libsoup/soup.h>

namespace qel::test {

namespace {

// Accepts the one certificate the test made, and nothing else unknown.
void trustOnly(SoupMessage* msg, const std::string& pem) {
  // An empty path or an unreadable file connects no handler, so the system's certificate check
  // alone decides.
  if (pem.empty()) return;
  GTlsCertificate* want = g_tls_certificate_new_from_file(pem.c_str(), nullptr);
  if (!want) return;
  // libsoup emits this signal only for a certificate the normal check refused; returning TRUE
  // accepts it anyway. The closure owns the reference to want and drops it when the handler goes
  // away.
  g_signal_connect_data(
      msg, "accept-certificate",
      G_CALLBACK(+[](SoupMessage*, GTlsCertificate* got, GTlsCertificateFlags, gpointer p) {
        return static_cast<gboolean>(g_tls_certificate_is_same(got, G_TLS_CERTIFICATE(p)));
      }),
      want, [](gpointer p, GClosure*) { g_object_unref(p); }, GConnectFlags(0));
}

}  // namespace

WsClient::WsClient(const std::string& url, const std::string& trustedCertPem) {
  ctx_ = g_main_context_new();
  // A session binds to the context that is thread-default when it is created, so the push must
  // come first. Otherwise its callbacks would wait on a context that pump does not iterate.
  g_main_context_push_thread_default(ctx_);
  session_ = soup_session_new();
  SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, url.c_str());
  if (!msg) {
    error_ = "bad url";
    // Lets the wait at the end return at once instead of running its full 15 seconds; ws_ stays
    // null, so connected() is false.
    finished_ = true;
  } else {
    trustOnly(msg, trustedCertPem);
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* self = static_cast<WsClient*>(p);
          GError* err = nullptr;
          self->ws_ = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
          if (err) {
            self->error_ = err->message;
            g_error_free(err);
          }
          // Set on failure too, since the constructor waits for the attempt to end, not for it to
          // succeed.
          self->finished_ = true;
          if (!self->ws_) return;
          // Zero lifts libsoup's size limit, so a large message does not end the connection.
          soup_websocket_connection_set_max_incoming_payload_size(self->ws_, 0);
          g_signal_connect(self->ws_, "message",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
                             gsize n = 0;
                             const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                             // Text that does not parse, or parses to something other than an
                             // object, is dropped here, so Take can look up keys in whatever the
                             // inbox holds.
                             auto m = parseJSON(std::string_view(d ? d : "", n));
                             if (m && m->is_object())
                               static_cast<WsClient*>(p)->inbox_.push_back(*m);
                           }),
                           self);
          g_signal_connect(self->ws_, "closed",
                           G_CALLBACK(+[](SoupWebsocketConnection* ws, gpointer p) {
                             auto* self = static_cast<WsClient*>(p);
                             self->closed_ = true;
                             self->closeCode_ = soup_websocket_connection_get_close_code(ws);
                           }),
                           self);
        },
        this);
    g_object_unref(msg);
  }
  g_main_context_pop_thread_default(ctx_);
  // Generous: the first TLS handshake of a process loads the TLS backend.
  pump([&] { return finished_; }, ms(15000));
}

WsClient::~WsClient() {
  // Must run while the handlers are still connected: the "closed" handler sets the flag this waits
  // for.
  Close();
  if (ws_) {
    // The handlers hold a plain pointer to this object, and the connection may outlive our
    // reference to it.
    g_signal_handlers_disconnect_by_data(ws_, this);
    g_object_unref(ws_);
  }
  // Releasing the session can queue more work on ctx_, so the context is drained before it is
  // freed.
  g_object_unref(session_);
  while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
  g_main_context_unref(ctx_);
}

// Iterates ctx_ until done() holds or the time is up, and returns the last answer of done(). The
// predicate is tried before any waiting, so a message already in the inbox is found without
// blocking.
template <typename Pred>
bool WsClient::pump(Pred done, ms timeout) {
  g_main_context_push_thread_default(ctx_);
  // GLib counts microseconds here: 5000 ms becomes 5000000. The timer below takes milliseconds, so
  // 400 microseconds left would round down to 0; the minimum of 1 keeps the loop from spinning.
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  bool got = done();
  while (!got && g_get_monotonic_time() < deadline) {
    // Wake at the deadline even when nothing arrives.
    GSource* t = g_timeout_source_new(
        static_cast<guint>(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000)));
    g_source_set_callback(
        t, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(t, ctx_);
    g_main_context_iteration(ctx_, TRUE);
    // When something else woke the loop, the timer is still attached; without this, one would pile
    // up in ctx_ for each pass.
    g_source_destroy(t);
    g_source_unref(t);
    got = done();
  }
  g_main_context_pop_thread_default(ctx_);
  return got;
}

void WsClient::SendText(const std::string& text) {
  if (!connected()) return;
  g_main_context_push_thread_default(ctx_);
  soup_websocket_connection_send_text(ws_, text.c_str());
  g_main_context_pop_thread_default(ctx_);
  pump([] { return false; }, ms(0));
}

// Scans the whole inbox again after each wake-up and leaves other messages in their order. With
// "a" and "b" waiting, taking "b" leaves "a" for a later call. Gives nullopt on timeout.
std::optional<json> WsClient::Take(const std::string& t, const std::string& sid, ms timeout) {
  std::optional<json> got;
  pump(
      [&] {
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
          if (str(*it, "t") == t && (sid.empty() || str(*it, "sid") == sid)) {
            got = *it;
            inbox_.erase(it);
            // The erase has invalidated the iterator, so the loop must not go on.
            return true;
          }
        }
        return false;
      },
      timeout);
  return got;
}

// Also true at once when no connection was ever made; closeCode() is then still 0.
bool WsClient::WaitClosed(ms timeout) {
  return pump([&] { return ws_ == nullptr || closed_; }, timeout);
}

void WsClient::Close() {
  // Makes a second call do nothing, so the destructor may follow a test's own Close().
  if (!ws_ || closed_) return;
  g_main_context_push_thread_default(ctx_);
  // If the other side has already begun the closing handshake, there is nothing to send and only
  // the wait remains.
  if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  g_main_context_pop_thread_default(ctx_);
  WaitClosed(ms(3000));
}

HttpAnswer HttpGet(const std::string& url, const std::string& trustedCertPem) {
  HttpAnswer a;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  // A raw path such as "/indir/../x" must reach the server as written.
  GUri* uri =
      g_uri_parse(url.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr);
  SoupMessage* msg = uri ? soup_message_new_from_uri(SOUP_METHOD_GET, uri) : nullptr;
  if (uri) g_uri_unref(uri);
  if (msg) {
    trustOnly(msg, trustedCertPem);
    GBytes* body = soup_session_send_and_read(session, msg, nullptr, nullptr);
    // Stays 0 when no response came, for example when the connection was refused.
    a.status = static_cast<int>(soup_message_get_status(msg));
    if (body) {
      gsize n = 0;
      const auto* d = static_cast<const char*>(g_bytes_get_data(body, &n));
      a.body.assign(d ? d : "", n);
      g_bytes_unref(body);
    }
    SoupMessageHeaders* h = soup_message_get_response_headers(msg);
    if (const char* v = soup_message_headers_get_one(h, "Content-Type")) a.contentType = v;
    if (const char* v = soup_message_headers_get_one(h, "Content-Security-Policy")) a.csp = v;
    g_object_unref(msg);
  }
  g_object_unref(session);
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return a;
}

}  // namespace qel::test
