# What the package checks share (tests/package/*.sh), besides what every shell check does
# (tests/check_lib.sh): the judgement of the distributions' linters, and what two checks compare.
package_checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$package_checks/../check_lib.sh"

# lintian_finds_nothing <dir>: lintian, pedantic and with every tag shown, finds nothing in the
# .deb in dir.
lintian_finds_nothing() {
  local deb output
  deb=$(only_file "$1" 'pavrin_*.deb')
  output=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  echo "lintian --pedantic: ${output:-no tags}"
  [[ -z "$output" ]] || fail "lintian: $output"
}

# rpmlint_finds_nothing <dir>: rpmlint with Fedora's settings (rpmlint.toml) finds no error and
# no warning in the .rpm in dir, but its own false positive: it looks for the manual page under the
# uncompressed name.
rpmlint_finds_nothing() {
  local rpm output unexpected
  rpm=$(only_file "$1" 'pavrin-*.rpm')
  output=$(rpmlint -c "$package_checks/rpmlint.toml" "$rpm" 2>&1 || true)
  echo "$output"
  unexpected=$(grep -E ': [EW]: ' <<<"$output" |
    grep -vxF "pavrin.$(rpm -qp --queryformat '%{ARCH}' "$rpm"): W: no-manual-page-for-binary pavrin" ||
    true)
  [[ -z "$unexpected" ]] || fail "rpmlint: $unexpected"
  grep -qE '^ *1 packages .* 0 errors' <<<"$output" || fail "rpmlint did not check the package"
}

# Fails unless the .deb and the .rpm in dir and in other are the same bytes; says how they came
# to be where they are.
same_packages() {
  local dir=$1 other=$2 how=$3 package
  for package in 'pavrin_*.deb' 'pavrin-*.rpm'; do
    cmp "$(only_file "$dir" "$package")" "$(only_file "$other" "$package")" ||
      fail "$package differs between $dir and $other, $how"
    echo "$package: identical $how"
  done
}

# Fails unless hardening-check finds binary position-independent, stack-protected, with
# read-only relocations and immediate binding.
hardened() {
  local output check
  output=$(hardening-check "$1" || true)
  echo "$output"
  for check in "Position Independent Executable" "Stack protected" "Read-only relocations" \
    "Immediate binding"; do
    grep -q "^ $check: yes" <<<"$output" || fail "hardening-check: $check is not yes"
  done
}

# Fails unless the .rpm marks /usr/share/licenses/pavrin/copyright alone as its licence, and an
# install of it without documentation into root, whose rpm database exists, keeps the licence
# alone; erases it again.
licence_kept() {
  local rpm=$1 root=$2
  [[ $(rpm -qp --licensefiles "$rpm") == /usr/share/licenses/pavrin/copyright ]] ||
    fail "the licence files are: $(rpm -qp --licensefiles "$rpm")"
  # Debian's rpm warns that it is meant for other systems; the root is one.
  rpm --root "$root" --install --nodocs --nodeps --nosignature --ignorearch "$rpm" 2>&1 |
    grep -v '^rpm: ' || true
  [[ -f $root/usr/share/licenses/pavrin/copyright && ! -e $root/usr/share/doc/pavrin/changelog.gz ]] ||
    fail "an install with --nodocs did not keep the licence alone"
  rpm --root "$root" --erase pavrin 2>&1 | grep -v '^rpm: ' || true
}
