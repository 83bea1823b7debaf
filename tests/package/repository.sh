#!/usr/bin/env bash
# Checks of the subscription packages and of the repository that they subscribe to, each run by
# CTest as "repository.sh <check> <args>". A check whose tool is missing exits 77, which CTest
# reports as skipped. Every key is a throwaway one, made in a GnuPG home of the check's own.
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")
source "$(dirname "$self")/../check_lib.sh"

# Makes a signing key named name, without a passphrase, in GNUPGHOME and prints its fingerprint.
make_key() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <$1@pavrin.example>" ed25519 sign never
  gpg --batch --trust-model always --with-colons --list-keys "$1@pavrin.example" | awk -F: '/^fpr:/ { print $10; exit }'
}

# Starts a GnuPG home of the check's own, stopped with the check.
scratch_gnupg() {
  export GNUPGHOME=$check_scratch/gnupg
  mkdir -m 0700 "$GNUPGHOME"
  on_exit "gpgconf --kill all 2>/dev/null || true"
}

# Runs command at the check's end, before its scratch directory is removed.
on_exit() {
  local previous
  previous=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
  # shellcheck disable=SC2064
  trap "$1; $previous" EXIT
}

# Copies the source tree, without build trees or the repository, to dir.
copy_source() {
  mkdir -p "$2"
  tar -C "$1" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$2" -xf -
}

# The one file in dir whose name matches pattern.
only_file() {
  local found
  found=$(find "$1" -maxdepth 1 -name "$2" -print)
  [[ -n "$found" && $(wc -l <<<"$found") -eq 1 ]] || fail "no single $2 in $1: $found"
  echo "$found"
}

# subscription <source dir> <work dir>: without a key there are no subscription packages and the
# configure step says so in one line, a secret key is refused; with a key, pavrin-apt-source and
# pavrin-release hold what apt and dnf need, as lintian and rpmlint want, and two builds in
# different trees under different umasks give the same bytes.
check_subscription() {
  need gpg cmake dpkg-deb rpmbuild rpm lintian rpmlint
  local source=$1 work=$2 url=https://pavrin.example/pavrin/packages/ output
  rm -rf "$work"
  mkdir -p "$work"
  scratch_gnupg
  local key
  key=$(make_key publisher)
  gpg --batch --export --armor "$key" >"$work/public.asc"
  gpg --batch --export-secret-keys --armor "$key" >"$work/secret.asc"

  output=$(cmake -S "$source" -B "$work/no-key" -G Ninja -DBUILD_TESTING=OFF 2>&1)
  [[ $(grep -c 'subscription packages' <<<"$output") == 1 ]] ||
    fail "without a key, the configure step says: $(grep 'subscription packages' <<<"$output")"
  ! cmake --build "$work/no-key" --target help | grep -q subscription_packages ||
    fail "without a key there is a subscription_packages target"
  ! output=$(cmake -S "$source" -B "$work/secret-key" -G Ninja -DBUILD_TESTING=OFF \
    "-DPAVRIN_REPOSITORY_KEY=$work/secret.asc" 2>&1) || fail "a secret key was taken"
  tr -s " \n" " " <<<"$output" | grep -q "holds a secret key" || fail "a secret key was refused with: $output"
  [[ -z $(find "$work/secret-key" -type f -exec grep -l 'PRIVATE KEY' {} +) ]] ||
    fail "the secret key is in the build tree"

  (umask 022 && subscription_packages "$source" "$work/one" "-DPAVRIN_REPOSITORY_KEY=$work/public.asc")
  copy_source "$source" "$work/another-source"
  (umask 077 && subscription_packages "$work/another-source" "$work/a-second-tree" \
    "-DPAVRIN_REPOSITORY_KEY=$work/public.asc")
  local made=$work/one/subscription-packages package
  for package in 'pavrin-apt-source_*_all.deb' 'pavrin-release-*.noarch.rpm'; do
    cmp "$(only_file "$made" "$package")" "$(only_file "$work/a-second-tree/subscription-packages" "$package")" ||
      fail "$package differs between two build trees"
    echo "$package: identical from two sources and build trees, under umasks 022 and 077"
  done
  apt_source_holds "$(only_file "$made" 'pavrin-apt-source_*_all.deb')" "$url" "$key"
  release_holds "$(only_file "$made" 'pavrin-release-*.noarch.rpm')" "$url" "$key"
}

# subscription_packages <source dir> <build dir> <option>...: configures source afresh in build
# dir and makes the subscription packages alone, into <build dir>/subscription-packages.
subscription_packages() {
  local source=$1 dir=$2
  shift 2
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -G Ninja -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" --target subscription_packages >/dev/null
}

# Fails unless the .deb subscribes apt to url with the key alone, as a conffile, and without a
# maintainer script, and lintian finds nothing in it.
apt_source_holds() {
  local deb=$1 url=$2 key=$3 extracted=$check_scratch/apt-source
  dpkg-deb --info "$deb"
  [[ $(dpkg-deb --field "$deb" Package) == pavrin-apt-source ]] || fail "wrong Package"
  [[ $(dpkg-deb --field "$deb" Architecture) == all ]] || fail "not Architecture: all"
  [[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ') == "./ ./conffiles ./control ./md5sums " ]] ||
    fail "the control archive holds: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"
  dpkg-deb --extract "$deb" "$extracted"
  dpkg-deb --control "$deb" "$extracted/DEBIAN"
  [[ $(<"$extracted/DEBIAN/conffiles") == /etc/apt/sources.list.d/pavrin.sources ]] ||
    fail "the conffiles are: $(<"$extracted/DEBIAN/conffiles")"
  [[ $(find "$extracted" -path '*/trusted.gpg.d*') == "" ]] || fail "the package writes to trusted.gpg.d"
  local sources=$extracted/etc/apt/sources.list.d/pavrin.sources keyring
  keyring=/usr/share/keyrings/pavrin-archive-keyring.pgp
  [[ $(grep -v '^#' "$sources") == "Types: deb"$'\n'"URIs: ${url}deb/"$'\n'"Suites: stable"$'\n'"Components: main"$'\n'"Signed-By: $keyring"$'\n'"Enabled: yes" ]] ||
    fail "pavrin.sources reads: $(<"$sources")"
  holds_key_alone "$extracted$keyring" "$key"
  local output
  output=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  echo "lintian --pedantic: ${output:-no tags}"
  [[ -z "$output" ]] || fail "lintian: $output"
}

# Fails unless the .rpm subscribes dnf and zypper to url, checking packages and metadata with the
# key alone, with both repository files and the key as configuration kept when edited, without a
# package script, and rpmlint finds nothing in it.
release_holds() {
  local rpm=$1 url=$2 key=$3 extracted=$check_scratch/release
  rpm -qpi "$rpm"
  [[ $(rpm -qp --queryformat '%{NAME} %{ARCH}' "$rpm") == "pavrin-release noarch" ]] ||
    fail "the .rpm is $(rpm -qp --queryformat '%{NAME} %{ARCH}' "$rpm")"
  [[ -z $(rpm -qp --scripts "$rpm") ]] || fail "the .rpm has scripts: $(rpm -qp --scripts "$rpm")"
  local flags
  flags=$(rpm -qp --queryformat '[%{FILENAMES} %{FILEFLAGS:fflags}\n]' "$rpm" | grep '^/etc/')
  [[ $flags == $'/etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin cn\n/etc/yum.repos.d/pavrin.repo cn\n/etc/zypp/repos.d/pavrin.repo cn' ]] ||
    fail "the files in /etc are: $flags"
  mkdir "$extracted"
  (cd "$extracted" && rpm2archive - <"$rpm" | tar -xzf -)
  cmp "$extracted/etc/yum.repos.d/pavrin.repo" "$extracted/etc/zypp/repos.d/pavrin.repo" ||
    fail "dnf's and zypper's repository files differ"
  local setting
  for setting in "baseurl=${url}rpm/" enabled=1 gpgcheck=1 repo_gpgcheck=1 \
    gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin; do
    grep -qxF -- "$setting" "$extracted/etc/yum.repos.d/pavrin.repo" || fail "pavrin.repo lacks $setting"
  done
  holds_key_alone "$extracted/etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin" "$key"
  local output unexpected
  output=$(rpmlint -c "$(dirname "$self")/rpmlint.toml" "$rpm" 2>&1 || true)
  echo "$output"
  unexpected=$(grep -E ': [EW]: ' <<<"$output" || true)
  [[ -z "$unexpected" ]] || fail "rpmlint: $unexpected"
}

# Fails unless the key file holds the public key fingerprint and nothing else.
holds_key_alone() {
  local keys
  keys=$(gpg --batch --no-default-keyring --show-keys --with-colons "$1" | grep -E '^(pub|sec|fpr):')
  [[ $(grep -c '^pub:' <<<"$keys") == 1 && $(grep -c '^sec:' <<<"$keys") == 0 ]] ||
    fail "$1 does not hold one public key alone: $keys"
  grep -q "^fpr:.*:$2:" <<<"$keys" || fail "$1 does not hold the key $2"
}

run_check "$@"
