#pragma once

#include <string>
#include <vector>

#include "shell/error.h"

namespace qel::test {

// Whether Debian's headless-capable Chromium is installed.
bool haveChromium();

// Loads a local HTML file in headless Chromium with a fresh profile, lets
// its scripts run for virtual_ms of virtual time (timers fire without real
// waiting) and returns the document as serialised afterwards. Nothing is
// fetched from the network. Fails when Chromium cannot be started or takes
// longer than timeout_s of real time.
// extra_args are added to Chromium's command line (for example
// "--blink-settings=preferredColorScheme=0" for a dark appearance).
Result<std::string> chromiumDumpDom(const std::string& html_path, int virtual_ms = 20000,
                                    int timeout_s = 90,
                                    const std::vector<std::string>& extra_args = {});

}  // namespace qel::test
