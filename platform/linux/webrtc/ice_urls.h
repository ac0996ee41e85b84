#pragma once

#include <string>
#include <vector>

#include "rtc/peer.h"

namespace qel::webrtc {

// One TURN URL in webrtcbin's form, "turn(s)://user:pass@host:port" with
// "?transport=tcp" where the relay is reached over TCP.
struct TurnURL {
  std::string url;
  std::string transport;  // "udp", "tcp" or "tls"
};

// The viewer's ICE servers mapped onto webrtcbin, which takes one STUN
// server and any number of TURN servers. The first UDP TURN URL (else the
// first TURN URL) becomes the `turn-server` property, because webrtcbin
// reports the relay transport only for that one; the others are added with
// add-turn-server. Valid URLs that webrtcbin cannot express are listed in
// `skipped` with the reason; a malformed URL, or a TURN server without
// credentials, makes the whole list unusable (`error`), as a browser
// refuses such a configuration.
struct IceMapping {
  std::string stun;            // "stun://host:port", or empty
  std::vector<TurnURL> turns;  // turns[0] is the property
  std::vector<std::string> skipped;
  std::string error;
};

IceMapping mapIceServers(const std::vector<IceServer>& servers);

// The transport to the relay server of a selected relay candidate. libnice
// gives UDP relays a type preference of 30 and TCP/TLS relays 20 (the top
// byte of the priority); webrtcbin's own "relay-protocol" statistic echoes
// the `turn-server` URL whichever server the candidate came from, so it is
// believed only when it agrees with the priority. For a TCP-class relay that
// webrtcbin cannot name, the configured non-UDP URLs decide ("tls" when all
// of them are TLS, otherwise "tcp").
std::string relayTransport(const IceMapping& m, unsigned priority, const std::string& statsValue);

}  // namespace qel::webrtc
