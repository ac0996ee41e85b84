#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qel {

// A failure as a value: a short human-readable text, logged by the caller
// with its own prefix. Exceptions never cross a module boundary; adapters
// turn their library's failures into an Error at the seam.
struct Error {
  std::string msg;

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  const std::string& message() const { return msg; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> helpers: `return ok();` and `return fail("text");`.
inline std::expected<void, Error> ok() { return {}; }
inline std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }

}  // namespace qel
