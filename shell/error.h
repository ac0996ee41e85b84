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

// std::expected<T, Error> that the compiler insists on being looked at: a
// dropped Result is a failure nobody heard of. Where ignoring one is right,
// say so with a (void) cast and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The results of the monadic operations and of plain expected values.
  Result(Base b) : Base(std::move(b)) {}
};

// Result<void> helpers: `return ok();` and `return fail("text");`.
[[nodiscard]] inline Result<void> ok() {
  return {};
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string m) {
  return std::unexpected(Error(std::move(m)));
}

}  // namespace qel
