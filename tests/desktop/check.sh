#!/usr/bin/env bash
# Checks of what pavrin installs for the desktop, each run by CTest as "check.sh <check> <args>",
# against the build's facts (tests/check_lib.sh); the checks of the installed tree read it in
# PAVRIN_PREFIX, where "check.sh install" puts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../check_lib.sh"

# install: installs the build into PAVRIN_PREFIX and checks that every file that the build lists
# as installed is there.
check_install() {
  local prefix=$PAVRIN_PREFIX file
  rm -rf "$prefix"
  cmake --install "$PAVRIN_BUILD_DIR" --prefix "$prefix"
  while read -r file; do
    [[ -f "$prefix/$file" ]] || fail "$file was not installed"
  done <"$PAVRIN_INSTALLED_FILES"
  [[ -x "$(installed '^bin/')" ]] || fail "the program is not executable"
}

# The installed entries, main one first, by path.
installed_entries() {
  local id
  for id in $PAVRIN_DESKTOP_IDS; do
    installed "/applications/$id\$"
  done
}

# glib_runs <program> <entry>...: GLib, which menus and docks use, reads each entry's Exec key (its
# value unescaped, then split as a command line) as running program alone.
glib_runs() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
from gi.repository import GLib

program, entries = sys.argv[1], sys.argv[2:]
for entry in entries:
    keyfile = GLib.KeyFile()
    keyfile.load_from_file(entry, GLib.KeyFileFlags.NONE)
    parsed, argv = GLib.shell_parse_argv(keyfile.get_string("Desktop Entry", "Exec"))
    assert parsed and argv == [program], f"{entry} runs {argv}, not {program!r}"
PY
}

# entry: every installed entry is valid and runs the installed program; the main one is listed in
# menus and matches X11 windows by their class, the brand ones are listed nowhere and leave X11
# windows to the main one.
check_entry() {
  local exec wm_class=$PAVRIN_WM_CLASS icon=$PAVRIN_ICON_NAME main entries
  exec=$(installed '^bin/')
  # The prefix's path may hold blanks: one entry a line.
  entries=$(installed_entries)
  mapfile -t entries <<<"$entries"
  set -- "${entries[@]}"
  main=$1
  shift
  local entry output key
  glib_runs "$exec" "$main" "$@" || fail "an entry does not run $exec"
  for entry in "$main" "$@"; do
    output=$(desktop-file-validate --warn-kde "$entry") || fail "desktop-file-validate: $output"
    [[ -z "$output" ]] || fail "desktop-file-validate warns: $output"
    for key in "Type=Application" "Name=Pavrin" "Icon=$icon" "Terminal=false" \
      "StartupNotify=false"; do
      grep -qxF "$key" "$entry" || fail "$entry lacks $key"
    done
    grep -qE '^Categories=(.*;)?Network;' "$entry" || fail "$entry is not in the Network category"
    grep -qE '^GenericName=.' "$entry" || fail "$entry has no GenericName"
    grep -qE '^Comment=.' "$entry" || fail "$entry has no Comment"
  done
  grep -qxF "StartupWMClass=$wm_class" "$main" || fail "$main lacks StartupWMClass=$wm_class"
  ! grep -q '^NoDisplay=' "$main" || fail "$main is hidden from menus"
  for entry in "$@"; do
    grep -qxF "NoDisplay=true" "$entry" || fail "$entry is listed in menus"
    ! grep -q '^StartupWMClass=' "$entry" || fail "$entry would take X11 windows from the main entry"
  done
}

# The entries as GLib, which menus and docks use, reads them from prefix, with a PATH that lacks
# prefix's bin: each is kept, its Exec parses to the installed program, and only the main one is
# shown. Prints what it found.
glib_reads_entries() {
  local prefix=$1 main=$2
  shift 2
  env -i PATH=/usr/bin:/bin HOME="$prefix" XDG_DATA_HOME="$prefix/no-data-home" \
    XDG_DATA_DIRS="$prefix/share" /usr/bin/python3 - "$prefix/bin/pavrin" "$main" "$@" <<'PY'
import sys
from gi.repository import Gio, GLib

program, main, brands = sys.argv[1], sys.argv[2], sys.argv[3:]
for desktop_id in [main] + brands:
    info = Gio.DesktopAppInfo.new(desktop_id)
    assert info is not None, f"GLib dropped {desktop_id}"
    parsed, argv = GLib.shell_parse_argv(info.get_commandline())
    assert parsed and argv == [program], f"{desktop_id} runs {argv}, not {program}"
    assert info.should_show() == (desktop_id == main), f"{desktop_id}: shown is {info.should_show()}"
    print(f"{desktop_id}: kept, runs {argv[0]!r}, shown in menus: {info.should_show()}")
PY
}

# per_user <work dir>: installs into prefixes that a user may well have, with spaces and shell
# characters in them, and has GLib read the entries there; a prefix that an Exec key cannot carry
# fails the install before anything is installed.
check_per_user() {
  local build=$PAVRIN_BUILD_DIR work=$1
  set -- $PAVRIN_DESKTOP_IDS
  rm -rf "$work"
  local prefix entry
  for prefix in "$work/x y/.local" "$work/it's \"quoted\" \$HOME & \`more\` (1)/.local"; do
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for entry in "$@"; do
      desktop-file-validate --warn-kde "$prefix/share/applications/$entry" ||
        fail "$prefix/share/applications/$entry is not valid"
    done
    grep -H '^Exec=' "$prefix/share/applications/"*.desktop
    glib_reads_entries "$prefix" "$@"
  done
  local output
  for prefix in "$work/100%" "$work/new"$'\n'"line"; do
    if output=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
      fail "installing to ${prefix@Q} succeeded"
    fi
    grep -q "cannot be installed to" <<<"$output" || fail "no reason given: $output"
    [[ ! -e "$prefix" ]] || fail "installing to ${prefix@Q} left files behind"
  done
}

# exec_lines <work dir>: the Exec line that the entries get for each prefix, staged with
# DESTDIR so that any final path can be named: the path quoted only where it holds a character
# that an Exec key reserves, with ", `, $ and \ escaped inside the quotes and every \ doubled in
# the value. GLib reads each line back as the installed program.
check_exec_lines() {
  local build=$PAVRIN_BUILD_DIR work=$1
  rm -rf "$work"
  local rows=(
    '/usr => Exec=/usr/bin/pavrin'
    '/opt/pavrin-1.0+a=b,c@d => Exec=/opt/pavrin-1.0+a=b,c@d/bin/pavrin'
    '/opt/ü [x] => Exec="/opt/ü [x]/bin/pavrin"'
    '/home/me/x y/.local => Exec="/home/me/x y/.local/bin/pavrin"'
    '/opt/it'"'"'s "quoted" $HOME & `more` (1) => Exec="/opt/it'"'"'s \\"quoted\\" \\$HOME & \\`more\\` (1)/bin/pavrin"'
    '/opt/*?#~ => Exec="/opt/*?#~/bin/pavrin"'
    '/opt/<a>|b => Exec="/opt/<a>|b/bin/pavrin"'
  )
  local row prefix expected stage entry index=0
  for row in "${rows[@]}"; do
    prefix=${row%% => *} expected=${row#* => }
    stage="$work/$((index += 1))"
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
    for entry in "$stage$prefix/share/applications/"*.desktop; do
      grep -qxF -- "$expected" "$entry" ||
        fail "for the prefix ${prefix@Q}, $entry has $(grep '^Exec=' "$entry"), not $expected"
    done
    glib_runs "$prefix/bin/pavrin" "$stage$prefix/share/applications/"*.desktop
    echo "$prefix: $expected"
  done
}

# metainfo: the installed metainfo is valid, launches the main entry, and gives the address and
# the release.
check_metainfo() {
  local metainfo desktop_id=$PAVRIN_DESKTOP_ID url=$PAVRIN_APP_URL version=$PAVRIN_VERSION
  metainfo=$(installed "/metainfo/$PAVRIN_COMPONENT_ID\.metainfo\.xml\$")
  appstreamcli validate --no-net --pedantic "$metainfo"
  grep -qF "<launchable type=\"desktop-id\">$desktop_id</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $desktop_id"
  grep -qF "<url type=\"homepage\">$url</url>" "$metainfo" || fail "the homepage is not $url"
  grep -qF "<release version=\"$version\"" "$metainfo" || fail "no release entry for $version"
}

# manual: the installed manual page has every section, and groff warns of nothing in it.
check_manual() {
  local page warnings
  page=$(installed '/man1/pavrin\.1\.gz$')
  warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
  [[ -z "$warnings" ]] || fail "groff: $warnings"
  local section
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" FILES "SEE ALSO"; do
    gzip -dc "$page" | grep -qx "\.SH $section" || fail "the manual page has no $section section"
  done
}

# icon: the installed icon renders at each size that docks and menus ask for.
check_icon() {
  local icon out size
  icon=$(installed "/apps/$PAVRIN_ICON_NAME\.svg\$")
  out=$(mktemp -d)
  trap 'rm -rf "$out"; trap - RETURN' RETURN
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

# translations: every translation is well formed, and every language of LINGUAS is in each
# installed entry and in the metainfo; GLib reads the main entry's comment in German where the
# user's language is German, and in English where it is one that has no translation.
check_translations() {
  local po=$PAVRIN_SOURCE_DIR/po prefix=$PAVRIN_PREFIX metainfo
  metainfo=$(installed "/metainfo/$PAVRIN_COMPONENT_ID\.metainfo\.xml\$")
  set -- $PAVRIN_DESKTOP_IDS
  local languages language entry
  languages=$(grep -v '^#' "$po/LINGUAS")
  for language in $languages; do
    msgfmt --check --output-file=/dev/null "$po/$language.po" || fail "$language.po is not well formed"
    for entry in "$@"; do
      for key in GenericName Comment Keywords; do
        grep -q "^$key\[$language\]=." "$prefix/share/applications/$entry" ||
          fail "$entry has no $key in $language"
      done
    done
  done
  /usr/bin/python3 - "$metainfo" $languages <<'PY'
import sys
import xml.etree.ElementTree as tree

LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def language_and_region(tag):
    """A language tag as software centres match it, in POSIX spelling (pt_BR, zh_CN) or BCP 47
    (pt-BR, zh-Hans-CN), which newer gettext writes: its language and region, with no script."""
    language, *rest = tag.replace("_", "-").split("-")
    regions = [part for part in rest if len(part) != 4]  # a script subtag has four letters
    return language.lower(), (regions[0].upper() if regions else None)


component = tree.parse(sys.argv[1]).getroot()
for element in ("summary", "description/p"):
    tags = {node.get(LANG) for node in component.findall(element)}
    found = {language_and_region(tag) for tag in tags if tag is not None}
    if None in tags:
        found.add(None)
    missing = [language for language in sys.argv[2:] if language_and_region(language) not in found]
    assert not missing, f"the metainfo has no {element} in {missing}"
    assert None in found, f"the metainfo has no {element} in English"
print(f"the metainfo speaks {len(sys.argv) - 2} languages besides English")
PY
  local comment
  for language in de fi; do
    comment=$(env -i PATH=/usr/bin:/bin LANGUAGE=$language LANG=C.UTF-8 XDG_DATA_HOME="$prefix/none" \
      XDG_DATA_DIRS="$prefix/share" /usr/bin/python3 -c '
import sys
from gi.repository import Gio
print(Gio.DesktopAppInfo.new(sys.argv[1]).get_description())' "$1")
    echo "LANGUAGE=$language: $comment"
    case $language in
    de) [[ $comment == "Pavrin in einem eigenen Fenster verwenden" ]] || fail "not German: $comment" ;;
    fi) [[ $comment == "Use Pavrin in a window of its own" ]] || fail "not English: $comment" ;;
    esac
  done
}

# names <work dir> <host>: configures pavrin for another host and checks the names that docks
# match against the rules for a Chromium app window of that host's address, which this check
# states itself.
check_names() {
  local source=$PAVRIN_SOURCE_DIR work=$1 host=$2
  local wm_class="${host}__pavrin_app" desktop_id="chrome-${host}__pavrin_app_-Default.desktop"
  rm -rf "$work"
  cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=OFF "-DPAVRIN_HOST=$host" >/dev/null
  cmake --build "$work" --target desktop_entries >/dev/null
  local entry="$work/data/$desktop_id"
  [[ -f "$entry" ]] || fail "no entry named $desktop_id: $(ls "$work/data")"
  grep -qxF "StartupWMClass=$wm_class" "$entry" || fail "$entry does not match $wm_class"
}

run_check "$@"
