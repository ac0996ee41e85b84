#pragma once

// Starting the benches' painter (wayland_bench_painter) from a process with
// threads: everything the child needs is made before fork, as a forked
// child of a threaded process may only call async-signal-safe functions
// (setenv and the allocator are not).

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qel::bench {

// An argument or environment list with the pointers exec wants.
class ExecList {
 public:
  explicit ExecList(std::vector<std::string> items) : items_(std::move(items)) {
    for (std::string& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() const { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

// This process's environment with each of `set` added or replaced.
inline ExecList environmentWith(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : set)
      replaced = replaced ||
                 (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
    if (!replaced) out.emplace_back(*e);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return ExecList(std::move(out));
}

}  // namespace qel::bench
