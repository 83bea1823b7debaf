#!/usr/bin/env bash
# Checks of what pavrin installs for the desktop, each run by CTest as "check.sh <check> <args>".
# A check whose tool is missing says which one and exits 77, which CTest reports as skipped.
set -euo pipefail

skip() {
  echo "skipped: $*"
  exit 77
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# install <build dir> <prefix>: installs the build into prefix and checks that every file is there.
check_install() {
  local build=$1 prefix=$2 desktop_id=$3 component_id=$4
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix"
  local file
  for file in bin/pavrin "share/applications/$desktop_id" share/icons/hicolor/scalable/apps/pavrin.svg \
    "share/metainfo/$component_id.metainfo.xml" share/man/man1/pavrin.1.gz share/doc/pavrin/copyright; do
    [[ -f "$prefix/$file" ]] || fail "$file was not installed"
  done
  [[ -x "$prefix/bin/pavrin" ]] || fail "bin/pavrin is not executable"
}

check_entry() {
  need desktop-file-validate
  local entry=$1 wm_class=$2 icon=$3
  local output
  output=$(desktop-file-validate --warn-kde "$entry") || fail "desktop-file-validate: $output"
  [[ -z "$output" ]] || fail "desktop-file-validate warns: $output"
  local key
  for key in "Type=Application" "Name=Pavrin" "Exec=pavrin" "Icon=$icon" "Terminal=false" \
    "StartupNotify=true" "StartupWMClass=$wm_class"; do
    grep -qxF "$key" "$entry" || fail "$entry lacks $key"
  done
  grep -qE '^Categories=(.*;)?Network;' "$entry" || fail "$entry is not in the Network category"
  grep -qE '^GenericName=.' "$entry" || fail "$entry has no GenericName"
  grep -qE '^Comment=.' "$entry" || fail "$entry has no Comment"
}

check_metainfo() {
  need appstreamcli
  local metainfo=$1 desktop_id=$2 url=$3 version=$4
  appstreamcli validate --no-net --pedantic "$metainfo"
  grep -qF "<launchable type=\"desktop-id\">$desktop_id</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $desktop_id"
  grep -qF "<url type=\"homepage\">$url</url>" "$metainfo" || fail "the homepage is not $url"
  grep -qF "<release version=\"$version\"" "$metainfo" || fail "no release entry for $version"
}

check_manual() {
  need groff gzip
  local page=$1 warnings
  warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
  [[ -z "$warnings" ]] || fail "groff: $warnings"
  local section
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" FILES "SEE ALSO"; do
    gzip -dc "$page" | grep -qx "\.SH $section" || fail "the manual page has no $section section"
  done
}

check_icon() {
  need rsvg-convert python3
  local icon=$1 out size
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  for size in 16 48 256; do
    rsvg-convert --width "$size" --height "$size" --output "$out/$size.png" "$icon"
    python3 - "$out/$size.png" "$size" <<'PY'
import struct, sys
path, size = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (size, size), f"rendered {width}x{height}, not {size}x{size}"
PY
  done
}

# names <source dir> <work dir> <host>: configures pavrin for another host and checks the names
# that docks match against the rules for a Chromium app window of that host's address.
check_names() {
  local source=$1 work=$2 host=$3
  local wm_class="${host}__pavrin_app" desktop_id="chrome-${host}__pavrin_app_-Default.desktop"
  rm -rf "$work"
  cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=OFF "-DPAVRIN_HOST=$host" >/dev/null
  local entry="$work/data/$desktop_id"
  [[ -f "$entry" ]] || fail "no entry named $desktop_id: $(ls "$work/data")"
  grep -qxF "StartupWMClass=$wm_class" "$entry" || fail "$entry does not match $wm_class"
}

# package <build dir> <work dir> <version>: builds the .deb and checks its fields and contents,
# then installs it into an empty root of its own.
check_package() {
  need cpack dpkg-deb dpkg-shlibdeps dpkg
  local build=$1 work=$2 version=$3
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
  local deb
  deb=$(find "$work" -maxdepth 1 -name 'pavrin_*.deb' -print -quit)
  [[ -n "$deb" ]] || fail "cpack made no pavrin_*.deb"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"

  [[ $(dpkg-deb --field "$deb" Package) == pavrin ]] || fail "wrong Package"
  [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "wrong Version"
  [[ $(dpkg-deb --field "$deb" Architecture) == "$(dpkg --print-architecture)" ]] ||
    fail "wrong Architecture"
  local field
  for field in Maintainer Section Priority Homepage Description Installed-Size; do
    [[ -n $(dpkg-deb --field "$deb" "$field") ]] || fail "no $field field"
  done
  dpkg-deb --field "$deb" Depends | grep -qE '(^|, )libc6( |,|$)' ||
    fail "Depends does not name libc6"
  local recommends
  recommends=$(dpkg-deb --field "$deb" Recommends)
  for field in chromium google-chrome-stable microsoft-edge-stable brave-browser xdg-utils; do
    grep -qw -- "$field" <<<"$recommends" || fail "Recommends lacks $field"
  done

  local contents
  contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
  for field in ./usr/bin/pavrin ./usr/share/applications/chrome- ./usr/share/icons/hicolor/scalable/apps/pavrin.svg \
    ./usr/share/metainfo/ ./usr/share/man/man1/pavrin.1.gz ./usr/share/doc/pavrin/copyright; do
    grep -qF -- "$field" <<<"$contents" || fail "the package does not hold $field"
  done

  # An empty dpkg root: the package installs as it would on a system, touching nothing outside.
  local root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb"
  [[ -x "$root/usr/bin/pavrin" ]] || fail "dpkg did not install /usr/bin/pavrin"
  dpkg --root="$root" -L pavrin | grep -q '^/usr/share/applications/chrome-.*\.desktop$' ||
    fail "dpkg does not list the menu entry"
}

check=${1:?usage: check.sh <check> <args>}
shift
"check_$check" "$@"
