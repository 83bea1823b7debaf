#!/usr/bin/env bash
# .ci/debian-archive against apt configurations of a table: each row's files, and the archive it
# must find there, or nothing.
set -euo pipefail
finder=${1:?usage: debian_archive.sh <.ci/debian-archive>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# expect <row> <archive, or "" for none>: runs the finder on the files that the row wrote.
expect() {
  local row=$1 wanted=$2 found
  found=$(env -u PAVRIN_DEBIAN_ARCHIVE bash "$finder" "$work/$row" 2>/dev/null) || found=""
  if [[ $found == "$wanted" ]]; then
    echo "ok: $row: ${wanted:-none}"
  else
    echo "FAIL: $row: found '${found}', not '${wanted}'" >&2
    failed=1
  fi
}
# row <name> <file below the apt directory> <contents>
row() {
  mkdir -p "$(dirname "$work/$1/$2")"
  printf '%s' "$3" >"$work/$1/$2"
}

row stanzas sources.list.d/debian.sources 'Types: deb
# a comment
URIs: http://mirror.lan/debian http://second.lan/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.lan/debian-security
Suites: trixie-security
Components: main
'
expect stanzas http://mirror.lan/debian

row security_first sources.list.d/debian.sources 'Types: deb
URIs: http://mirror.lan/debian-security
Suites: trixie-security

Types: deb-src
URIs: http://sources.lan/debian
Suites: trixie

Types: deb
Enabled: no
URIs: http://off.lan/debian
Suites: trixie

types: deb
uris: https://proxy.lan:3142/debian
suites: trixie
'
expect security_first https://proxy.lan:3142/debian

row one_line sources.list '# deb http://commented.lan/debian bookworm main
deb-src http://sources.lan/debian bookworm main
deb http://security.lan/debian-security bookworm-security main
deb http://security.lan/debian-security bookworm/updates main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.lan/debian bookworm main
'
expect one_line http://mirror.lan/debian

# sources.list comes first, then sources.list.d in order of name, .list and .sources alike.
row order sources.list.d/b.sources 'Types: deb
URIs: http://b.lan/debian
Suites: trixie
'
row order sources.list.d/a.list 'deb http://a.lan/debian trixie main
'
expect order http://a.lan/debian
row order sources.list 'deb http://first.lan/debian trixie main
'
expect order http://first.lan/debian

row none sources.list.d/debian.sources 'Types: deb
URIs: http://mirror.lan/debian-security
Suites: trixie-security
'
expect none ""
mkdir -p "$work/empty"
expect empty ""

given=$(PAVRIN_DEBIAN_ARCHIVE=http://given.lan/debian bash "$finder" "$work/empty")
[[ $given == http://given.lan/debian ]] || { echo "FAIL: PAVRIN_DEBIAN_ARCHIVE gave '$given'" >&2; failed=1; }
exit "$failed"
