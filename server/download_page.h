#pragma once

// The page a person who needs help opens at "/indir/": the host packages the
// team published in the update folder, to download and start. Only the
// folder's own regular files ending in ".deb" or ".zip" are offered; hidden
// names, links and subfolders never appear.

#include <string>

namespace qel::server {

// The HTML of the page for the folder indirDir (Turkish, no scripts or
// inline styles, so that the server's strict policy holds). A folder that
// cannot be read offers nothing.
std::string DownloadPage(const std::string& indirDir);

}  // namespace qel::server
