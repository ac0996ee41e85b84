#pragma once

#include <string>
#include <string_view>

namespace qel {

// The page template as built into the program, with the placeholder
// "LOGO_DATA_URL" where the logo goes.
std::string_view pageTemplate();
// The program's logo: a 256 x 256 PNG.
std::string_view logoPNG();
// The page as shown: the template with every "LOGO_DATA_URL" replaced by a
// data address of the logo.
std::string pageHTML();

}  // namespace qel
