#!/usr/bin/env bash
# lint.sh format <files>: clang-format finds nothing to change.
# lint.sh tidy <build dir> <files>: clang-tidy, with the repository's checks, finds nothing.
# A missing tool is reported and the check exits 77, which CTest reports as skipped.
set -euo pipefail

need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; exit 77; }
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
