#pragma once

// Every accepted connection reaches libsoup through a guard: a stream
// between the socket (or its TLS layer) and libsoup that sees each byte the
// client sends before libsoup buffers it, and so bounds what libsoup would
// not bound itself:
//   - a request's headers must arrive whole within a time-out (from the
//     connection's start, so a TLS handshake counts too, or from the first
//     byte of a later request), and may not exceed a size;
//   - once the connection is a WebSocket, a message is bounded across its
//     fragments: when the fragments of one message pass the size limit the
//     guard stops reading and reports it (the hub then closes with 1009),
//     and the payload bytes of every frame, control frames included, are
//     counted for the sender's byte budget.
// Everything here runs on the server's own thread.

#include <cstddef>
#include <cstdint>
#include <functional>

#include <gio/gio.h>

namespace qel::server {

struct GuardLimits {
  size_t maxMessage = 64 * 1024;      // bytes of one WebSocket message
  int headerTimeoutMs = 30000;        // a request's headers arrive within this
  size_t maxHeaderBytes = 32 * 1024;  // of one request's headers
};

// Wraps base (owning a reference of its own). released runs once, when the
// connection turns into a WebSocket or ends, whichever comes first (the
// acceptor frees its per-address place for plain HTTP then).
GIOStream* NewGuardedStream(GIOStream* base, const GuardLimits& limits,
                            std::function<void()> released);

// The guard of a connection libsoup was given, by the remote address object
// it was accepted with (nullptr for one accepted otherwise).
GInputStream* GuardOf(GSocketAddress* remote);
void AttachGuard(GSocketAddress* remote, GIOStream* guarded);

// Payload bytes of the WebSocket frames read since the last call.
uint64_t TakeFrameBytes(GInputStream* guard);
// Called (once, from an idle callback on the server thread) when a message
// grew past the limit; the guard reads nothing more from then on.
void OnMessageTooBig(GInputStream* guard, std::function<void()> tooBig);

}  // namespace qel::server
