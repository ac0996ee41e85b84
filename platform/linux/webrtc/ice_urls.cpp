#include "platform/linux/webrtc/ice_urls.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

namespace qel::webrtc {
namespace {

struct ParsedURL {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // IPv6 keeps its brackets
  int port = 0;
  std::string transport;  // "", "udp", "tcp"
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 7064/7065: scheme ":" host [":" port] ["?transport=" udp|tcp].
std::optional<ParsedURL> parseURL(std::string_view url, std::string& why) {
  ParsedURL p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) {
    why = "no scheme";
    return std::nullopt;
  }
  p.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string query = lower(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (query == "transport=udp")
      p.transport = "udp";
    else if (query == "transport=tcp")
      p.transport = "tcp";
    else {
      why = "unknown query";
      return std::nullopt;
    }
  }
  std::string_view portText;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "bad IPv6 address";
      return std::nullopt;
    }
    p.host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(":"))
      portText = after.substr(1);
    else if (!after.empty()) {
      why = "bad host";
      return std::nullopt;
    }
  } else {
    size_t c = rest.rfind(':');
    p.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) portText = rest.substr(c + 1);
  }
  if (p.host.empty() || p.host.find_first_of("@/ ") != std::string::npos) {
    why = "bad host";
    return std::nullopt;
  }
  if (!portText.empty()) {
    int port = 0;
    for (char ch : portText) {
      if (!std::isdigit(static_cast<unsigned char>(ch)) || port > 65535) {
        why = "bad port";
        return std::nullopt;
      }
      port = port * 10 + (ch - '0');
    }
    if (port <= 0 || port > 65535) {
      why = "bad port";
      return std::nullopt;
    }
    p.port = port;
  }
  return p;
}

// Userinfo of a URL: everything but unreserved characters percent-encoded,
// so that a ':' or '@' in a password cannot split the URL.
std::string escapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

IceMapping mapIceServers(const std::vector<IceServer>& servers) {
  IceMapping m;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      std::string why;
      auto p = parseURL(url, why);
      if (!p) {
        if (m.error.empty())
          m.error.append("bad ICE server URL \"").append(url).append("\": ").append(why);
        continue;
      }
      if (p->scheme == "stun") {
        if (!m.stun.empty()) {
          m.skipped.push_back(url + " (only one STUN server is supported)");
          continue;
        }
        if (!p->transport.empty()) {
          if (m.error.empty())
            m.error = "bad ICE server URL \"" + url + "\": a STUN URL has no transport";
          continue;
        }
        m.stun = "stun://" + p->host + ":" + std::to_string(p->port ? p->port : 3478);
      } else if (p->scheme == "stuns") {
        m.skipped.push_back(url + " (STUN over TLS is not supported)");
      } else if (p->scheme == "turn" || p->scheme == "turns") {
        bool tls = p->scheme == "turns";
        if (s.username.empty() || s.credential.empty()) {
          if (m.error.empty()) m.error = "TURN server \"" + url + "\" without credentials";
          continue;
        }
        if (tls && p->transport == "udp") {
          m.skipped.push_back(url + " (TURN over DTLS is not supported)");
          continue;
        }
        TurnURL t;
        t.transport = tls ? "tls" : (p->transport.empty() ? "udp" : p->transport);
        t.url = p->scheme + "://" + escapeUserinfo(s.username) + ":" +
                escapeUserinfo(s.credential) + "@" + p->host + ":" +
                std::to_string(p->port ? p->port : (tls ? 5349 : 3478));
        if (!tls && t.transport == "tcp") t.url += "?transport=tcp";
        m.turns.push_back(std::move(t));
      } else if (m.error.empty()) {
        m.error = "bad ICE server URL \"" + url + "\": unknown scheme";
      }
    }
  }
  // The property goes to a UDP relay when there is one: it is what ICE
  // prefers, so it is the path most often reported.
  auto udp = std::find_if(m.turns.begin(), m.turns.end(),
                          [](const TurnURL& t) { return t.transport == "udp"; });
  if (udp != m.turns.end()) std::rotate(m.turns.begin(), udp, udp + 1);
  return m;
}

std::string relayTransport(const IceMapping& m, unsigned priority, const std::string& statsValue) {
  unsigned typePref = priority >> 24;
  if (typePref >= 30) return "udp";
  if (statsValue == "tcp" || statsValue == "tls") return statsValue;
  bool anyTLS = false, anyTCP = false;
  for (const auto& t : m.turns) {
    anyTLS |= t.transport == "tls";
    anyTCP |= t.transport == "tcp";
  }
  return anyTLS && !anyTCP ? "tls" : "tcp";
}

}  // namespace qel::webrtc
