#!/usr/bin/env bash
# Prints the Debian archive that this machine's apt takes its packages from: the first URI of
# apt's sources, in the deb822 or the one-line format, that is not the security archive. Fails
# where apt names none.
set -euo pipefail

for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  for uri in $(sed -n 's/^URIs:[[:space:]]*//p' "$file"); do
    if [[ $uri != *-security* ]]; then
      echo "${uri%/}"
      exit 0
    fi
  done
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $file ]] || continue
  # "deb [options] uri suite components": the first field after the options that is a URI.
  uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' "$file")
  if [[ -n $uri && $uri != *-security* ]]; then
    echo "${uri%/}"
    exit 0
  fi
done
echo "apt's sources name no Debian archive" >&2
exit 1
