/*
 * Exposes the embedded page and logo bytes as views that copy nothing, and assembles the finished
 * page by writing the logo into the template as base64.
 */
#include "ui/resources.h"

#include "shell/util.h"

namespace qel {

namespace res {
extern const unsigned char page_html[];
extern const unsigned long page_html_size;
extern const unsigned char logo_png[];
extern const unsigned long logo_png_size;
}  // namespace res

std::string_view pageTemplate() {
  return {reinterpret_cast<const char*>(res::page_html), res::page_html_size};
}

std::string_view logoPNG() {
  return {reinterpret_cast<const char*>(res::logo_png), res::logo_png_size};
}

std::string pageHTML() {
  static constexpr std::string_view kPlaceholder = "LOGO_DATA_URL";
  const std::string data = "data:image/png;base64," + base64Encode(logoPNG());
  std::string out;
  std::string_view rest = pageTemplate();
  // Each round copies the text before the placeholder, adds the logo and drops both from the view,
  // so inserted data is never searched again.
  for (size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos;) {
    out.append(rest.substr(0, at));
    out += data;
    rest.remove_prefix(at + kPlaceholder.size());
  }
  out.append(rest);
  return out;
}

}  // namespace qel
