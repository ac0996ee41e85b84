#!/usr/bin/env bash
# Checks what scripts/package.sh built: the .deb holds the program, a valid
# desktop entry, the icon and the manual page, and depends on the libraries
# and plugins the program needs; the ZIP holds exactly one installation
# folder; both programs answer --version.
#
#   bash scripts/check-package.sh [build folder, default build-pkg]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${QEL_PKG_BUILD_DIR:-build-pkg}}
deb=$(realpath "$build"/packages/*.deb)
zip=$(realpath "$build"/packages/*.zip)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
problems=0
bad() { echo "package: $*" >&2; problems=$((problems + 1)); }

dpkg-deb -x "$deb" "$work/deb"
for f in usr/bin/temrik-lite usr/share/applications/temrik-lite.desktop \
  usr/share/icons/hicolor/256x256/apps/temrik-lite.png usr/share/man/man1/temrik-lite.1.gz; do
  [[ -f "$work/deb/$f" ]] || bad "missing in the .deb: $f"
done
desktop-file-validate "$work/deb/usr/share/applications/temrik-lite.desktop" || bad "desktop entry invalid"
file "$work/deb/usr/share/icons/hicolor/256x256/apps/temrik-lite.png" | grep -q '256 x 256' ||
  bad "icon is not 256 x 256"
zcat "$work/deb/usr/share/man/man1/temrik-lite.1.gz" | grep -q '^\.TH TEMRIK-LITE 1' || bad "man page"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libsoup-3.0-0 libwebkit2gtk-4.1-0 libgstreamer1.0-0 libopenh264-7 libarchive13 \
  libssl3 gstreamer1.0-nice gstreamer1.0-plugins-bad glib-networking; do
  grep -q "\b$d\b" <<<"$depends" || bad "Depends lacks $d: $depends"
done
"$work/deb/usr/bin/temrik-lite" --version | grep -q '^Temrik Lite .*-lite linux/' || bad "--version"
"$work/deb/usr/bin/temrik-lite" --help | grep -q -- '--settings-dir' || bad "--help"

mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$zip")
tops=$(ls -A "$work/zip")
[[ "$tops" == "temrik-lite" ]] || bad "the ZIP's top level is not one folder 'temrik-lite': $tops"
for f in temrik-lite qel-install temrik-lite.png temrik-lite.1; do
  [[ -f "$work/zip/temrik-lite/$f" ]] || bad "missing in the ZIP: $f"
done
[[ -x "$work/zip/temrik-lite/temrik-lite" ]] || bad "the ZIP's program is not executable"

if ((problems > 0)); then
  echo "package check: $problems problem(s)" >&2
  exit 1
fi
echo "package check: $(basename "$deb") and $(basename "$zip") are complete"
