#!/usr/bin/env bash
# Builds the release packages from one optimised build: the host's Debian
# package (.deb), the ZIP of the self-contained installation folder (which is
# what the update service serves) and the service's Debian package
# (qel-signal-server). They land in $build/packages/.
#
# A support team gives its own service, so that the host packages it hands
# out need no setting by anyone:
#
#   bash scripts/package.sh --server=wss://destek.example.net/ws \
#     --release-key=release-key.pem [--update-url=https://...]
#
# --release-key=FILE names the team's private signing key (made there, mode
# 0600, when the file does not exist yet; keep it off the server and out of
# any repository): the packages carry its public half, and qel-release signs
# the team's updates with FILE. --update-key=KEY gives the public half
# directly instead.
#
# Without them the host packages carry a host.conf that only shows what may
# be set, and the host asks for a server at start.
#
#   QEL_PKG_BUILD_DIR   the build folder (default build-pkg)
#   QEL_VERSION         the version to build (default: the project's)
set -euo pipefail
cd "$(dirname "$0")/.."

server='' update_url='' update_key='' release_key=''
for a in "$@"; do
  case $a in
    --server=*) server=${a#*=} ;;
    --update-url=*) update_url=${a#*=} ;;
    --update-key=*) update_key=${a#*=} ;;
    --release-key=*) release_key=${a#*=} ;;
    *)
      echo "package.sh: unknown option $a (--server=, --update-url=, --release-key=, --update-key=)" >&2
      exit 2
      ;;
  esac
done
if [[ -n $release_key ]]; then
  if [[ -n $update_key ]]; then
    echo "package.sh: --release-key and --update-key both name the key; give one" >&2; exit 2
  fi
  if [[ ! -e $release_key ]]; then
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$release_key")
    echo "package.sh: made the signing key $release_key; keep it safe, it signs every update" >&2
  fi
  # The last 32 bytes of the public key's DER form are the raw Ed25519 key.
  update_key=$(openssl pkey -in "$release_key" -pubout -outform DER | tail -c 32 | base64)
  echo "package.sh: update key $update_key" >&2
fi
# The host checks these again at every start; here a typo stops the build
# instead of reaching every machine the package goes to.
if [[ -n $server && ! $server =~ ^wss?://[^/?#]+(/[^?#]*)?$ ]]; then
  echo "package.sh: --server must be wss://HOST/ws: $server" >&2; exit 2
fi
if [[ -n $update_url && ! $update_url =~ ^https?://[^/?#]+(/[^?#]*)?$ ]]; then
  echo "package.sh: --update-url must be https://HOST: $update_url" >&2; exit 2
fi
if [[ -n $update_key ]] && ! [[ ${#update_key} == 44 && $(base64 -d <<<"$update_key" 2>/dev/null | wc -c) == 32 ]]; then
  echo "package.sh: --update-key must be 44 characters of Base64 (qel-release --new-key prints it)" >&2
  exit 2
fi
if [[ -n $server && -z $update_key ]]; then
  echo "package.sh: note: no --update-key, so the ZIP only takes updates signed with the built-in key" >&2
fi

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
# Always all three, so that a build folder never keeps an earlier team's.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=OFF \
  -DQEL_HOST_SERVER="$server" -DQEL_HOST_UPDATE_URL="$update_url" -DQEL_HOST_UPDATE_KEY="$update_key" \
  "${version[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target temrik-lite qel-release qel-signal-server qel_man_page
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null && cpack -G ZIP >/dev/null)
ls "$build"/packages/*.deb "$build"/packages/*.zip
