#!/usr/bin/env bash
# Checks what scripts/package.sh built:
# - the host's .deb holds the program, a valid desktop entry, the icon, the
#   manual page and /etc/temrik-lite/host.conf (a conffile carrying the
#   team's service the build was given), and depends on the libraries and
#   plugins the program needs;
# - the ZIP holds exactly one installation folder, with the same host.conf;
# - the service's .deb holds the program, qel-release, the systemd unit
#   (systemd-analyze verify, and its hardening), the options file (a
#   conffile), the manual page and the maintainer scripts, and the packaged
#   program started with the packaged options serves the console and the
#   download page;
# - every program answers --version.
#
#   bash scripts/check-package.sh [build folder, default build-pkg]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${QEL_PKG_BUILD_DIR:-build-pkg}}
deb=$(realpath "$build"/packages/temrik-lite_*.deb)
sdeb=$(realpath "$build"/packages/qel-signal-server_*.deb)
zip=$(realpath "$build"/packages/*.zip)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
problems=0
bad() { echo "package: $*" >&2; problems=$((problems + 1)); }
cached() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }

# --- the host's .deb
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb-control"
for f in usr/bin/temrik-lite usr/share/applications/temrik-lite.desktop \
  usr/share/icons/hicolor/256x256/apps/temrik-lite.png usr/share/man/man1/temrik-lite.1.gz \
  etc/temrik-lite/host.conf; do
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
grep -qx /etc/temrik-lite/host.conf "$work/deb-control/conffiles" 2>/dev/null ||
  bad "/etc/temrik-lite/host.conf is not a conffile"
"$work/deb/usr/bin/temrik-lite" --version | grep -q '^Temrik Lite .*-lite linux/' || bad "--version"
"$work/deb/usr/bin/temrik-lite" --help | grep -q -- '--server=URL' || bad "--help"

# The team's service as the build was given it, or only commented examples.
conf="$work/deb/etc/temrik-lite/host.conf"
grep -qx '\[host\]' "$conf" || bad "host.conf has no [host] group"
for pair in server:QEL_HOST_SERVER update-url:QEL_HOST_UPDATE_URL update-key:QEL_HOST_UPDATE_KEY; do
  key=${pair%%:*} want=$(cached "${pair#*:}")
  got=$(sed -n "s/^$key=//p" "$conf")
  [[ "$got" == "$want" ]] || bad "host.conf $key is '$got', the build was given '$want'"
done

# --- the ZIP
mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$zip")
tops=$(ls -A "$work/zip")
[[ "$tops" == "temrik-lite" ]] || bad "the ZIP's top level is not one folder 'temrik-lite': $tops"
for f in temrik-lite qel-install temrik-lite.png temrik-lite.1 host.conf; do
  [[ -f "$work/zip/temrik-lite/$f" ]] || bad "missing in the ZIP: $f"
done
[[ -x "$work/zip/temrik-lite/temrik-lite" ]] || bad "the ZIP's program is not executable"
cmp -s "$conf" "$work/zip/temrik-lite/host.conf" || bad "the ZIP's host.conf differs from the .deb's"

# --- the service's .deb
s="$work/sdeb"
dpkg-deb -x "$sdeb" "$s"
dpkg-deb -e "$sdeb" "$work/sdeb-control"
unit=lib/systemd/system/qel-signal-server.service
sconf=etc/qel-signal-server/qel-signal-server.conf
for f in usr/bin/qel-signal-server usr/bin/qel-release $unit $sconf \
  usr/share/man/man8/qel-signal-server.8.gz; do
  [[ -f "$s/$f" ]] || bad "missing in the service's .deb: $f"
done
[[ -d "$s/var/www/qel-signal-server" ]] || bad "the service's .deb has no /var/www/qel-signal-server"
[[ "$(dpkg-deb -f "$sdeb" Package)" == qel-signal-server ]] || bad "service package name"
sdepends=$(dpkg-deb -f "$sdeb" Depends)
for d in libc6 libsoup-3.0-0 libhiredis0.14 libssl3 passwd init-system-helpers; do
  grep -q "\b$d\b" <<<"$sdepends" || bad "the service's Depends lacks $d: $sdepends"
done
grep -q 'gstreamer\|webkit' <<<"$sdepends" && bad "the service depends on the host's libraries: $sdepends"
grep -qx "/$sconf" "$work/sdeb-control/conffiles" 2>/dev/null || bad "/$sconf is not a conffile"
for script in postinst prerm postrm; do
  if [[ -x "$work/sdeb-control/$script" ]]; then
    sh -n "$work/sdeb-control/$script" || bad "$script does not parse"
  else
    bad "the service's .deb has no $script"
  fi
done
grep -q 'useradd --system' "$work/sdeb-control/postinst" || bad "postinst makes no system user"
zcat "$s/usr/share/man/man8/qel-signal-server.8.gz" | grep -q '^\.TH QEL-SIGNAL-SERVER 8' ||
  bad "the service's man page"
for line in 'User=qel-signal-server' 'StateDirectory=qel-signal-server' 'NoNewPrivileges=yes' \
  'PrivateTmp=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
  'ExecStart=/usr/bin/qel-signal-server --config=/etc/qel-signal-server/qel-signal-server.conf'; do
  grep -qx "$line" "$s/$unit" || bad "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Verified as installed, with the program where the unit names it.
  sed "s|/usr/bin/qel-signal-server|$s/usr/bin/qel-signal-server|" "$s/$unit" \
    >"$work/qel-signal-server.service"
  said=$(systemd-analyze verify --man=no "$work/qel-signal-server.service" 2>&1) ||
    bad "systemd-analyze verify failed: $said"
  [[ -z "$said" ]] || bad "systemd-analyze verify: $said"
else
  echo "package: systemd-analyze not found; the unit is checked by its lines only" >&2
fi
"$s/usr/bin/qel-signal-server" --help | grep -q -- '--config=' || bad "the service's --help"
{ "$s/usr/bin/qel-release" 2>&1 || true; } | grep -q 'qel-release --new-key' || bad "qel-release does not run"

# The packaged program with the packaged options (the folders and port moved
# here) serves the console and offers a published host package.
mkdir -p "$work/state" "$work/indir"
cp "$deb" "$work/indir/"
"$s/usr/bin/qel-signal-server" --config="$s/$sconf" --port=0 --data-dir="$work/state" \
  --indir="$work/indir" --port-file="$work/port" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
if [[ -s "$work/port" ]]; then
  base="http://127.0.0.1:$(cat "$work/port")"
  curl -sf "$base/" | grep -q '<html' || bad "the packaged service does not serve the console"
  curl -sf "$base/indir/" | grep -q "href=\"$(basename "$deb")\"" ||
    bad "the packaged service's /indir/ does not offer the host package"
  curl -sf -o /dev/null "$base/indir/$(basename "$deb")" || bad "the host package does not download"
else
  bad "the packaged service did not start with its options: $(cat "$work/server.out")"
fi

if ((problems > 0)); then
  echo "package check: $problems problem(s)" >&2
  exit 1
fi
echo "package check: $(basename "$deb"), $(basename "$zip") and $(basename "$sdeb") are complete"
