#!/usr/bin/env bash
# packages.sh <group>...: the Debian packages of the groups of .ci/packages named, one a line, for
# CI's install, the Debian 13 root and a contributor's apt-get alike; fails on a group that the
# list does not have. With no group, the packages of every group.
set -euo pipefail
list=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../.ci/packages

if [[ $# == 0 ]]; then
  mapfile -t groups < <(sed -n 's/^\([a-z0-9_-]*\):.*/\1/p' "$list")
  set -- "${groups[@]}"
fi
for group in "$@"; do
  grep -q "^$group:" "$list" || { echo "packages.sh: no group $group in .ci/packages" >&2; exit 1; }
  sed -n "s/^$group:[[:space:]]*//p" "$list"
done | tr -s ' ' '\n'
