#!/usr/bin/env bash
# Builds the release packages from one optimised build: the Debian package
# (.deb) and the ZIP of the self-contained installation folder, which is what
# the update service serves. They land in $build/packages/.
#
#   QEL_PKG_BUILD_DIR   the build folder (default build-pkg)
#   QEL_VERSION         the version to build (default: the project's)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QEL_PKG_BUILD_DIR:-build-pkg}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths relative to the tree, so that a second build folder (another
  # version) reuses every object that does not depend on the version.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
fi
version=()
if [[ -n ${QEL_VERSION:-} ]]; then version=(-DQEL_VERSION="$QEL_VERSION"); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=OFF \
  "${version[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target temrik-lite qel-release qel-signal-server qel_man_page
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null && cpack -G ZIP >/dev/null)
ls "$build"/packages/*.deb "$build"/packages/*.zip
