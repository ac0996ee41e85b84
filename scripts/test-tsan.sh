#!/usr/bin/env bash
# Builds the tests of the subsystems that share state between threads
# (session, signaling, files, clipboard, input) with ThreadSanitizer in a
# build folder of their own and runs them. Only those test programs are
# built: the rest of the suite runs under AddressSanitizer in scripts/test.sh.
# Suppressions (tests/sanitizer/tsan.supp) cover uninstrumented third-party
# libraries only; a race reported in our own code fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QEL_TSAN_BUILD_DIR:-build-tsan}
modules=(session signaling files clipboard input)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_WERROR=ON -DQEL_TSAN=ON \
  -DQEL_TESTS=ON -DQEL_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${modules[@]/%/_tests}"

unset DISPLAY WAYLAND_DISPLAY
cd "$build"
labels=$(IFS='|'; echo "${modules[*]}")
# A time-out of its own: ThreadSanitizer slows the programs down several
# times over.
ctest --output-on-failure --timeout 900 -L "^(${labels})\$" "$@"
