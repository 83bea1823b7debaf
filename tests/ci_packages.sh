#!/usr/bin/env bash
# Every Debian package that tests/tools.txt gives for a tool of a check is in a group of
# .ci/packages: CI installs those groups and nothing else, so a package missing there leaves the
# checks that need its tool skipped in CI without a failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/check_lib.sh"

installed=$(bash "$here/../tools/packages.sh" | sort -u)
named=$(sed -e '/^#/d' -e 's/^[^ ]* *//' "$here/tools.txt" | tr ' ' '\n' | sed '/^$/d' | sort -u)
missing=$(comm -23 <(echo "$named") <(echo "$installed"))
[[ -z $missing ]] || fail "tests/tools.txt names packages that no group of .ci/packages holds:" $missing
echo "CI installs the $(wc -l <<<"$named") packages that tests/tools.txt names"
