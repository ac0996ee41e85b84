#pragma once

// The server's plain HTTP side, on the same listener as the WebSocket:
//   "/" and "/<file>"  the technician's console, built into the program
//   "/config.json"     what the console needs from the server: {"iceServers":[...]}
//   "/indir/<path>"    a folder of update files, read-only: no listing, no
//                      ".." or hidden escapes, no symbolic links followed
//   "/indir/"          the page that offers the host packages in that folder
//                      (download_page.h)
// Every answer carries a strict Content-Security-Policy: the console loads
// only its own files and talks only to its own origin.

#include <libsoup/soup.h>

#include <span>
#include <string>

#include "server/config.h"

namespace qel::server {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  const unsigned long* size;
};
// The console's files, embedded at build time (generated source).
std::span<const EmbeddedFile> ConsoleFiles();

// The Content-Type for a file name by its extension.
std::string ContentType(const std::string& name);

// Registers the handlers on server; config must outlive it.
void AddHttpHandlers(SoupServer* server, const ServerConfig& config);

}  // namespace qel::server
