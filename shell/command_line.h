#pragma once

#include <optional>
#include <string>

namespace qel {

// The answer to "--version" (name, version and the build's platform) or
// "--help" (what the program is and the options it takes), for the program
// to print before it starts anything; none for every other command line.
std::optional<std::string> infoAnswer(int argc, const char* const* argv);

}  // namespace qel
