#pragma once

#include <string>

#include "shell/error.h"

namespace qel::linux_update {

// Unpacks the ZIP archive at `archive` into the folder `dest` (created when
// missing), keeping the entries' permissions. Refuses, before anything of
// it is written, an entry with an absolute path or a ".." part, and a link
// (symbolic or hard) whose target would lie outside dest; nothing is ever
// written outside dest. Fails with "arşiv açılamadı: " and libarchive's
// message for a corrupt archive, or the refused entry's name.
Result<void> unpackZip(const std::string& archive, const std::string& dest);

// The installation folder at the top level of an unpacked archive: the
// first in name order when there are several; "arşivde uygulama yok" when
// there is none (one nested deeper does not count).
Result<std::string> newInstallFolder(const std::string& unpacked);

}  // namespace qel::linux_update
