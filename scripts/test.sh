#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), and runs the whole test
# suite through ctest. Tests that need X start their own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QEL_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQEL_WERROR=ON -DQEL_SANITIZE=ON -DQEL_TESTS=ON -DQEL_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# No display of the caller's leaks into the tests: each X test brings its own.
unset DISPLAY WAYLAND_DISPLAY
cd "$build"
# One test at a time: many tests measure timings or run a browser, a web
# engine or a media pipeline with threads of their own, and two of them side
# by side on a small machine skew each other. A test that fails is run once
# more before it counts, and its first failure stays in the output.
ctest --output-on-failure --timeout 600 --repeat until-pass:2 "$@"
