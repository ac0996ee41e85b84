#pragma once

#include <string>
#include <vector>

namespace qel {

// One STUN or TURN server as the viewer's side hands it over. The credential
// is always a password.
struct IceServer {
  std::vector<std::string> urls{};
  std::string username{};
  std::string credential{};

  bool operator==(const IceServer&) const = default;
};

}  // namespace qel
