#pragma once

// The update's HTTP requests (libsoup). Each runs on the calling thread with
// a private GLib context of its own, so it can run on any task and is
// bounded by its own deadline whatever the server does.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "shell/error.h"
#include "ui/ui.h"
#include "update/cancellation.h"

namespace qel::update {

struct HttpLimits {
  // The whole small request: connection, redirects and body.
  std::chrono::milliseconds smallDeadline{std::chrono::seconds(15)};
  // Bytes of a small document kept; the rest is never read.
  size_t smallMax = size_t{1} << 20;
  // The whole archive download.
  std::chrono::milliseconds downloadDeadline{std::chrono::minutes(30)};
  // Bytes read, hashed and written at a time.
  size_t block = size_t{256} << 10;
};

// GETs a small document (the manifest, its signature). A status other than
// 200 fails with "sürüm bilgisi alınamadı (<status>)"; past smallMax bytes
// the body is cut.
Result<std::string> fetchSmall(const std::string& url, const HttpLimits& limits = {});

// Progress in whole percent, called only when the percentage changes.
using Progress = std::function<void(int percent)>;

// Downloads info.url into the file at path (created or truncated, mode
// 0755), checking its SHA-256 against info.sha256 (any letter case) on the
// way. Percentages are computed against the response's length, else
// info.size, else not reported. Fails with "indirme başarısız (<status>)"
// for a status other than 200; with "indirilen dosya doğrulanamadı" when the
// digest is missing or differs (the file is then deleted); with the
// network's, the deadline's or cancel's error otherwise (a partial file is
// left for the caller's temporary folder).
Result<void> download(Cancellation& cancel, const UpdateInfo& info, const std::string& path,
                      const Progress& progress, const HttpLimits& limits = {});

}  // namespace qel::update
