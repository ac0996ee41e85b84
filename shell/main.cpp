// The program entry: the main sequence of the host.
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"

int main(int argc, char** argv) {
  // Everything here runs on the process's first thread, which later owns the
  // window's event loop. "--wait-instance" is accepted and changes nothing.
  qel::initProcess();
  qel::setupLog();
  qel::Settings settings = qel::loadSettings(argc, argv);
  (void)settings;
  qel::logLine("pencere ve sinyal bağlantısı bu sürümde henüz yok; ana akış burada bitiyor");
  qel::logLine("çıkış");
  return 0;
}
