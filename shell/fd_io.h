#pragma once

// Whole-buffer reads and writes on a file descriptor: short transfers and
// interruptions by a signal are retried here, so callers see all or an error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/error.h"

namespace qel {

// Writes every byte of data to fd. A failure (the descriptor's error text)
// may come after part of the data was written.
[[nodiscard]] Result<void> WriteAll(int fd, std::span<const uint8_t> data);
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view data);

// Reads into buf until it is full or the file ends; the count read is short
// only at the end of the file.
[[nodiscard]] Result<size_t> ReadFull(int fd, std::span<uint8_t> buf);

}  // namespace qel
