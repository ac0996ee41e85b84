#!/usr/bin/env bash
# Static checks: clang-format on every C++ file of the tree and clang-tidy
# (the checks in .clang-tidy) on the product code; tests, benchmarks and
# tools are formatted but not tidied.
#
#   QEL_LINT_FORMAT=0   skip the format check (default 1)
#   QEL_LINT_TIDY=0     skip clang-tidy (default 1)
#
# Exits non-zero when either check finds something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

status=0

if [[ ${QEL_LINT_FORMAT:-1} != 0 ]]; then
  echo "== clang-format"
  if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror; then
    echo "clang-format: the files above differ from .clang-format (clang-format -i FILE)" >&2
    status=1
  fi
fi

if [[ ${QEL_LINT_TIDY:-1} != 0 ]]; then
  echo "== clang-tidy"
  # A configure step only, for compile_commands.json; the one generated
  # header (shell/build_version.h) is written by that step, so nothing needs
  # building. Configured for
  # clang, so that the flags in it are the ones clang-tidy understands
  # (-std=c++2b rather than GCC 12's -std=c++23).
  build=${QEL_LINT_BUILD_DIR:-build-lint}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DQEL_TESTS=OFF -DQEL_BENCH=OFF >/dev/null
  mapfile -t files < <(git ls-files '*.cpp' |
    grep -v -E '^(tests|bench|tools)/|/testing/|_test\.cpp$')
  patterns=()
  for f in "${files[@]}"; do patterns+=("^${root}/${f//./\\.}\$"); done
  # libstdc++ 12 declares std::expected only for compilers that announce
  # C++20 concepts in full (__cpp_concepts >= 202002L); clang 16 implements
  # what <expected> needs but still announces the older value.
  if ! run-clang-tidy-16 -quiet -p "$build" -j "$(nproc)" \
    -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
    "${patterns[@]}" >"$build/clang-tidy.log" 2>&1; then
    status=1
  fi
  # The findings without the progress lines, once each (a header's finding
  # is reported by every file that includes it).
  grep -E '^/.*: (warning|error): ' "$build/clang-tidy.log" | sort -u || true
  if ((status != 0)); then
    echo "clang-tidy: findings above (full output in $build/clang-tidy.log)" >&2
  fi
fi

exit $status
