/*
 * Scans the arguments from left to right for the two informational options and hands the finished
 * text back as a value, so printing it and leaving the program stay with the caller. The version
 * line is built before the scan because the help text opens with it too.
 */
#include "shell/command_line.h"

#include <string_view>

#include "shell/version.h"

namespace qel {

std::optional<std::string> infoAnswer(int argc, const char* const* argv) {
  const std::string version =
      std::string(kProductName) + " " + kVersion + " " + kOSName + "/" + kArchName + "\n";
  // Starts at 1 because argv[0] is the program's name. The first match wins, so "--help --version"
  // gives the help; unrelated arguments are passed over.
  for (int i = 1; i < argc; ++i) {
    // A null entry reads as empty, since a string_view can't be built from a null pointer.
    const std::string_view a = argv[i] ? argv[i] : "";
    if (a == "--version") return version;
    if (a == "--help" || a == "-h")
      return version +
             "\n"
             "Uzak destek: bu bilgisayarın cihaz kimliğini ve erişim parolasını gösterir;\n"
             "parolayı bilen destek uzmanı ekranı görebilir ve yardım edebilir.\n"
             "\n"
             "Kullanım: temrik-lite [--server=URL] [--settings-dir=KLASÖR]\n"
             "  --server=URL          sinyal sunucusu (ör. wss://destek.example.net/ws)\n"
             "  --settings-dir=KLASÖR  ayarları (cihaz kimliği) bu klasörden okur\n"
             "  --version             sürümü yazar\n"
             "  --help                bu yardımı yazar\n"
             "\n"
             "Sunucu ayarları ([host] altında server=, update-url=, update-key=) sırayla\n"
             "/etc/temrik-lite/host.conf, kurulum klasöründeki host.conf ve ayar\n"
             "klasöründeki host.conf dosyalarından okunur; sonra gelen öncekini geçer.\n"
             "\n"
             "Ortam değişkenleri (hepsinin üstünde): QEL_SERVER, QEL_UPDATE_URL,\n"
             "QEL_UPDATE_KEY; ayrıca QEL_MULTI, QEL_DEBUG, TMPDIR (günlük dosyasının klasörü).\n";
  }
  return std::nullopt;
}

}  // namespace qel
