#!/usr/bin/env bash
# lint.sh format <files>: clang-format finds nothing to change.
# lint.sh tidy <build dir> <files>: clang-tidy, with the repository's checks, finds nothing.
# A missing tool, or one of a major version that the configs were not checked with, is reported
# and the check exits 77, which CTest reports as skipped: each major version brings checks and
# formatting rules of its own, and a contributor's newer tool is no fault of the code.
set -euo pipefail

# The major versions of clang-format and clang-tidy that the repository's configs are checked
# with: Debian 12's and Debian 13's.
checked_with=(14 19)

need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; exit 77; }
  local version major
  version=$(LC_ALL=C "$1" --version)
  major=$(sed -n 's/.* version \([0-9][0-9]*\)\..*/\1/p' <<<"$version" | head -n 1)
  local checked
  for checked in "${checked_with[@]}"; do
    [[ $major != "$checked" ]] || return 0
  done
  echo "skipped: $1 ${major:-of an unknown version} is not a version that the configs were" \
    "checked with (${checked_with[*]}): $(head -n 1 <<<"$version")"
  exit 77
}

case ${1:?usage: lint.sh format|tidy ...} in
  format)
    need clang-format
    shift
    clang-format --dry-run --Werror "$@"
    ;;
  tidy)
    need clang-tidy
    build=$2
    shift 2
    clang-tidy -p "$build" --quiet "$@"
    ;;
  *)
    echo "unknown check $1" >&2
    exit 2
    ;;
esac
