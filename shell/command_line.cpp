#include "shell/command_line.h"

#include <string_view>

#include "shell/version.h"

namespace qel {

std::optional<std::string> infoAnswer(int argc, const char* const* argv) {
  const std::string version =
      std::string(kProductName) + " " + kVersion + " " + kOSName + "/" + kArchName + "\n";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i] ? argv[i] : "";
    if (a == "--version") return version;
    if (a == "--help" || a == "-h")
      return version +
             "\n"
             "Uzak destek: bu bilgisayarın cihaz kimliğini ve erişim parolasını gösterir;\n"
             "parolayı bilen destek uzmanı ekranı görebilir ve yardım edebilir.\n"
             "\n"
             "Kullanım: temrik-lite [--settings-dir=KLASÖR]\n"
             "  --settings-dir=KLASÖR  ayarları (cihaz kimliği) bu klasörden okur\n"
             "  --version             sürümü yazar\n"
             "  --help                bu yardımı yazar\n"
             "\n"
             "Ortam değişkenleri: QEL_SERVER (sinyal sunucusu, ör. wss://sunucu/ws),\n"
             "QEL_MULTI, QEL_DEBUG, QEL_UPDATE_KEY, TMPDIR (günlük dosyasının klasörü).\n";
  }
  return std::nullopt;
}

}  // namespace qel
