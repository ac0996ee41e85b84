#pragma once

// The service's configuration file, for a system service that should not
// carry its options on its command line: one option per line, the name of a
// command-line option without its dashes, "=" and the value.
//
//   # /etc/qel-signal-server/qel-signal-server.conf
//   listen = 0.0.0.0
//   port = 443
//   cert = /etc/qel-signal-server/cert.pem
//   turn = turn:destek.example.net:3478?transport=udp
//   turn = turns:destek.example.net:5349?transport=tcp
//   trust-proxy
//   redis =
//
// A line with an empty value sets nothing, so that a template can list
// every option; a name alone is a switch ("trust-proxy"). Which names and
// values are valid is ParseArgs's concern, as on the command line.

#include <string>
#include <vector>

#include "shell/error.h"

namespace qel::server {

// The command line with every "--config=FILE" replaced, in place, by the
// options the file holds (so later command-line options override the file).
// argv[0] is kept. Fails with the file's name (and line) when it cannot be
// read or a line is not an option, and for a "config" line inside a file.
Result<std::vector<std::string>> ExpandConfigFiles(int argc, const char* const* argv);

}  // namespace qel::server
