#!/usr/bin/env bash
# Prints the Debian archive that this machine's apt takes Debian from, as apt itself reads its
# sources (one-line and deb822 files alike), so that the roots and sysroots made from it come from
# a contributor's own mirror or proxy, and the tree names no archive: the first archive whose
# Release file is labelled Debian, which the security archive's is not. PAVRIN_DEBIAN_ARCHIVE in
# the environment takes its place. apt's lists must be there: apt-get update has run.
set -euo pipefail

if [[ -n ${PAVRIN_DEBIAN_ARCHIVE:-} ]]; then
  echo "$PAVRIN_DEBIAN_ARCHIVE"
  exit 0
fi
# shellcheck disable=SC2016 # apt expands the field, not the shell
uris=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian')
if [[ -z $uris ]]; then
  echo "debian_archive.sh: apt takes nothing from an archive labelled Debian (has apt-get update" \
       "run?); PAVRIN_DEBIAN_ARCHIVE names one" >&2
  exit 1
fi
echo "${uris%%$'\n'*}"
