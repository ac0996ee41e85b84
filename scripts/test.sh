#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), and runs the whole test
# suite through ctest. Tests that need X start their own Xvfb.
#
#   QEL_TSAN=1   afterwards, the ThreadSanitizer run of the threaded
#                subsystems (scripts/test-tsan.sh); CI sets it
#
# Arguments go to ctest (for example -R Session).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QEL_TEST_BUILD_DIR:-build-test}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQEL_WERROR=ON -DQEL_SANITIZE=ON -DQEL_TESTS=ON -DQEL_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

# No display of the caller's leaks into the tests: each X test brings its own.
unset DISPLAY WAYLAND_DISPLAY
# One test at a time: many tests measure timings or run a browser, a web
# engine or a media pipeline with threads of their own, and two of them side
# by side on a small machine skew each other. A failing test fails the run:
# no second attempts.
(cd "$build" && ctest --output-on-failure --timeout 600 "$@")

if [[ ${QEL_TSAN:-0} != 0 ]]; then
  bash scripts/test-tsan.sh "$@"
fi
