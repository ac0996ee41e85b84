/*
 * Scans the package folder afresh on each call and renders what it finds as one HTML string, with
 * no cache or other shared state. Names pass through two escapers, one for the link and one for
 * the visible text, because a file name may contain markup or URL characters. File system errors
 * never throw here: they shorten the list, and an empty list gives a notice in place of the links.
 */
#include "server/download_page.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// Works in a single pass over the input, so the '&' of an entity just added is not escaped again.
std::string escapeHtml(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// A path component as a URL path segment: every byte but the unreserved
// ones percent-encoded.
std::string escapeSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC5 becomes "%C5", whereas a
  // negative char would give a negative index.
  for (const unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string sizeText(uintmax_t bytes) {
  // Tenths of 1024 * 1024 bytes, rounded to nearest by adding half a unit: 1,500,000 bytes give
  // 15,524,288 / 1,048,576 = 14, shown as "1,4 MB". Files of up to 52428 bytes show "0,0 MB".
  const uintmax_t mb10 = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(mb10 / 10) + "," + std::to_string(mb10 % 10) + " MB";
}

}  // namespace

std::string DownloadPage(const std::string& indirDir) {
  struct Package {
    std::string name;
    uintmax_t size;
  };
  std::vector<Package> packages;
  std::error_code ec;
  // A missing folder sets ec and the loop never starts; an error while advancing ends it but keeps
  // the packages already found.
  for (fs::directory_iterator it(indirDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !(name.ends_with(".deb") || name.ends_with(".zip"))) continue;
    // Separate from ec, so a file that vanishes during the scan is skipped without ending it.
    std::error_code sec;
    // symlink_status: a link is never offered, wherever it points.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const uintmax_t size = it->file_size(sec);
    if (!sec) packages.push_back({name, size});
  }
  // Directory order is unspecified, so sorting keeps the page stable. Names compare as text:
  // "1.10" comes before "1.9".
  std::ranges::sort(packages, {}, &Package::name);

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Temrik Lite — indir</title>\n</head>\n<body>\n"
      "<h1>Temrik Lite</h1>\n"
      "<p>Destek uzmanınızın bu bilgisayara bağlanabilmesi için programı indirip "
      "başlatın, sonra ekranda görünen <b>ID</b> ile <b>parolayı</b> uzmana söyleyin.</p>\n";
  if (packages.empty()) {
    html += "<p>Henüz indirilecek paket yok. Destek ekibinize başvurun.</p>\n";
  } else {
    html += "<ul>\n";
    for (const auto& p : packages) {
      // The link is relative, so it resolves inside the folder only when the page's own address
      // ends in a slash.
      html += "<li><a href=\"" + escapeSegment(p.name) + "\" download>" + escapeHtml(p.name) +
              "</a> (" + sizeText(p.size) + ")</li>\n";
    }
    html +=
        "</ul>\n"
        "<p><b>.deb</b> (Debian, Ubuntu): dosyayı açın ya da "
        "<code>sudo apt install ./DOSYA.deb</code> yazın; program, uygulamalar arasında "
        "“Temrik Lite” adıyla görünür.</p>\n"
        "<p><b>.zip</b>: yazabildiğiniz bir klasöre açın ve "
        "<code>temrik-lite/temrik-lite</code> programını başlatın; kendini günceller.</p>\n";
  }
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace qel::server
