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

# The version after version, by its last number.
next_version() {
  local major minor patch
  IFS=. read -r major minor patch <<<"$1"
  echo "$major.$minor.$((patch + 1))"
}

# next_release <source dir> <copy> <version> <epoch>: copies the source with a changelog that holds
# one more entry, the release of version a day after epoch.
next_release() {
  copy_source "$1" "$2"
  {
    printf 'pavrin (%s) unstable; urgency=medium\n\n  * A later release.\n\n' "$3"
    printf ' -- The pavrin developers <dev@pavrin.example>  %s\n\n' \
      "$(date --utc --rfc-email --date "@$(($4 + 86400))")"
    cat "$1/data/changelog"
  } >"$2/data/changelog"
}

# serve <dir> <log>: starts python's HTTP server on a free port of 127.0.0.1 for dir, logging to
# log, stopped with the check.
serve() {
  mkdir -p "$1"
  python3 -u -m http.server --bind 127.0.0.1 --directory "$1" 0 >"$2" 2>&1 &
  on_exit "kill $! 2>/dev/null || true"
}

# The port that the server logging to log listens on, once it does.
served_port() {
  local log=$1 port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$log")
    [[ -z $port ]] || break
    sleep 0.1
  done
  [[ -n $port ]] || fail "the HTTP server did not start: $(<"$log")"
  echo "$port"
}

# repository <source dir> <work dir> <release packages> <sysroot> <version> <epoch> <root>...:
# the release packages of version, with their subscription packages, and those of the next
# version, built against Debian 11 for amd64 from a source whose changelog holds one more entry,
# are published one after the other with repository.sh, signed with a throwaway key, and served
# from 127.0.0.1. In a copy-on-write view of each Debian root that is there (amd64), apt
# subscribes, installs the first and upgrades to the next, refuses an altered or foreign
# InRelease, keeps "Enabled: no" through an upgrade of pavrin-apt-source, and stops when it is
# purged; on the rpm side, rpmkeys and gpg check the signatures of the packages and the metadata,
# and dnf sees the next release as pavrin's upgrade.
check_repository() {
  need gpg apt-ftparchive createrepo_c rpmsign rpmkeys rpm python3 unshare chroot
  local source=$1 work=$2 release=$3 sysroot=$4 version=$5 epoch=$6 root roots=()
  for root in "${@:7}"; do
    if [[ -x $root/usr/bin/apt-get ]]; then
      roots+=("$root")
    else
      echo "there is no Debian root at $root: apt is not checked there"
    fi
  done
  [[ ${#roots[@]} -gt 0 ]] || skip "there is no Debian root at ${*:7} (.ci/run bullseye_roots makes one)"
  [[ $(id -u) == 0 ]] || skip "apt in the Debian roots needs root, for chroot and mount"
  for root in "${roots[@]}"; do
    need_root_view "$root"
  done
  [[ -d $sysroot ]] || skip "there is no Debian 11 sysroot at $sysroot (cmake/scripts/make_sysroot.sh)"
  only_file "$release" "pavrin_${version}_amd64.deb" >/dev/null
  rm -rf "$work"
  mkdir -p "$work"
  scratch_gnupg
  local key other next port url
  key=$(make_key publisher)
  other=$(make_key stranger)
  gpg --batch --export --armor "$key" >"$work/public.asc"
  next=$(next_version "$version")
  serve "$work/tree" "$work/server.log"
  port=$(served_port "$work/server.log")
  url=http://127.0.0.1:$port/

  # The subscription packages of this release; the packages of the next, all built as a release is.
  subscription_packages "$source" "$work/this" "-DPAVRIN_REPOSITORY_URL=$url" \
    "-DPAVRIN_REPOSITORY_KEY=$work/public.asc"
  next_release "$source" "$work/next-source" "$next" "$epoch"
  cmake -S "$work/next-source" -B "$work/next" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    "-DCMAKE_TOOLCHAIN_FILE=$work/next-source/cmake/toolchains/debian11-amd64.cmake" \
    "-DPAVRIN_SYSROOT=$sysroot" "-DPAVRIN_REPOSITORY_URL=$url" \
    "-DPAVRIN_REPOSITORY_KEY=$work/public.asc" >/dev/null
  cmake --build "$work/next" --target packages >/dev/null

  local publish=(env "PAVRIN_SIGNING_KEY=$key" bash "$(dirname "$self")/../../cmake/scripts/repository.sh"
    "$work/tree")
  for root in "${roots[@]}"; do
    echo "=== apt in $root"
    find "$work/tree" -mindepth 1 -delete
    "${publish[@]}" "$release" "$work/this/subscription-packages"
    unshare --mount --propagation private bash "$self" apt_view "$work" "$root" "$version" "$next" \
      "$other" "$work/this/subscription-packages" "$work/next/subscription-packages" \
      "${publish[@]}" "$work/next/packages" "$work/next/subscription-packages"
  done
  rpm_side "$work" "$version" "$next"
  ! grep -E '" 404 ' "$work/server.log" || fail "apt or dnf asked for a file that the repository names but lacks"
}

# apt_view <work> <root> <version> <next> <other key> <this subscription> <next
#   subscription> <command>...: the apt side of check_repository, run in a mount namespace of its
# own; the command publishes the next release.
check_apt_view() {
  local work=$1 root=$2 version=$3 next=$4 other=$5 this_source=$6 next_source=$7
  local publish_next=("${@:8}") view tree=$work/tree
  view=$(mktemp -d "$work/view-XXXXXX")
  mkdir "$view/upper" "$view/work" "$view/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
  mount -t proc proc "$view/merged/proc"
  mount -t tmpfs tmpfs "$view/merged/tmp"
  # Only pavrin's repository: nothing leaves the machine.
  find "$view/merged/etc/apt" -maxdepth 2 -type f \( -name sources.list -o -path '*/sources.list.d/*' \) \
    -delete
  cp "$(only_file "$this_source" 'pavrin-apt-source_*.deb')" "$view/merged/tmp/apt-source-this.deb"
  cp "$(only_file "$next_source" 'pavrin-apt-source_*.deb')" "$view/merged/tmp/apt-source-next.deb"
  in_view() {
    chroot "$view/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  installed() {
    in_view dpkg-query --show --showformat '${Version}' pavrin 2>/dev/null || true
  }

  in_view apt-get install -y -q /tmp/apt-source-this.deb
  clean_update
  in_view apt-get install -y -q --no-install-recommends pavrin
  [[ $(installed) == "$version" ]] || fail "apt installed pavrin $(installed), not $version"
  echo "apt installed pavrin $version from the repository"

  local inrelease=$tree/deb/dists/stable/InRelease
  cp "$inrelease" "$work/InRelease.before"
  a_second_later
  "${publish_next[@]}"
  cp "$inrelease" "$work/InRelease.genuine"
  # A client that fetched the InRelease from before the publishing, and the indexes after it, finds
  # the indexes that its InRelease names.
  a_second_later
  cp "$work/InRelease.before" "$inrelease"
  rm -rf "$view/merged/var/lib/apt/lists"
  clean_update
  [[ $(in_view apt-cache policy pavrin | sed -n 's/^  Candidate: //p') == "$version" ]] ||
    fail "with the InRelease of $version, apt offers: $(in_view apt-cache policy pavrin)"
  echo "with the InRelease from before the publishing of $next, apt updates cleanly and offers $version"
  a_second_later
  sed 's/^Label: pavrin$/Label: pavrim/' "$work/InRelease.genuine" >"$inrelease"
  # gpgv's words (Debian 11) or sqv's (Debian 13).
  refused "an InRelease altered after signing" "signatures were invalid: BADSIG|Message has been manipulated"
  a_second_later
  gpg --batch --yes --quiet --local-user "$other" --clearsign --output "$inrelease" \
    "$tree/deb/dists/stable/Release"
  refused "an InRelease signed by another key" "NO_PUBKEY ${other: -16}|Missing key $other"
  a_second_later
  cp "$work/InRelease.genuine" "$inrelease"

  # An administrator stops the updates; the next pavrin-apt-source keeps the edit.
  local sources=$view/merged/etc/apt/sources.list.d/pavrin.sources
  sed -i 's/^Enabled: yes$/Enabled: no/' "$sources"
  in_view apt-get install -y -q /tmp/apt-source-next.deb
  grep -qx 'Enabled: no' "$sources" || fail "the upgrade of pavrin-apt-source undid Enabled: no"
  local output
  output=$(in_view apt-get update 2>&1)
  ! grep -q 127.0.0.1 <<<"$output" || fail "apt fetched from a disabled repository: $output"
  echo "Enabled: no was kept through the upgrade of pavrin-apt-source to $next"

  sed -i 's/^Enabled: no$/Enabled: yes/' "$sources"
  clean_update
  in_view apt-get upgrade -y -q
  [[ $(installed) == "$next" ]] || fail "apt upgraded pavrin to $(installed), not $next"
  echo "apt upgraded pavrin to $next from the repository"

  # Purging the subscription stops the updates and leaves apt as it was, without a warning.
  in_view apt-get purge -y -q pavrin-apt-source
  [[ ! -e $sources ]] || fail "purging pavrin-apt-source left $(<"$sources")"
  output=$(in_view apt-get update 2>&1)
  ! grep -qE '127\.0\.0\.1|^(W|E|N):' <<<"$output" || fail "after the purge, apt-get update says: $output"
  [[ $(installed) == "$next" ]] || fail "purging pavrin-apt-source removed pavrin"
  echo "purging pavrin-apt-source stopped the updates and kept pavrin"
}

# Waits for the next second: python's server dates files to the second, and answers apt's
# If-Modified-Since by that date, so a file that changes within the second it was fetched in would
# not be fetched again.
a_second_later() {
  sleep 1
}

# Fails unless apt-get update fetches the repository with no error, warning or notice.
clean_update() {
  local output
  output=$(in_view apt-get update 2>&1) || fail "apt-get update failed: $output"
  echo "$output"
  grep -q 127.0.0.1 <<<"$output" || fail "apt did not fetch the repository"
  ! grep -qE '^(W|E|N):' <<<"$output" || fail "apt-get update warned: $output"
}

# Fails unless apt-get update refuses the repository as it is now with its own error, matching
# pattern, and keeps the indexes it had, and apt-get upgrade then leaves pavrin as it was.
refused() {
  local what=$1 pattern=$2 output before
  before=$(installed)
  output=$(in_view apt-get update 2>&1 || true)
  grep -qE "^Err:.*InRelease" <<<"$output" && grep -qE "$pattern" <<<"$output" &&
    grep -q "The repository is not updated and the previous index files will be used" <<<"$output" ||
    fail "apt-get update took $what: $output"
  in_view apt-get upgrade -y -q >/dev/null
  [[ $(installed) == "$before" ]] || fail "apt upgraded pavrin to $(installed) from $what"
  echo "apt refused $what: $(grep -E "$pattern" <<<"$output" | head -n 1)"
}

# The rpm side of check_repository.
rpm_side() {
  local work=$1 version=$2 next=$3 tree=$1/tree/rpm db=$check_scratch/rpmdb rpm output
  mkdir "$db"
  rpm --dbpath "$db" --initdb
  for rpm in "$tree"/packages/*.rpm; do
    output=$(rpmkeys --dbpath "$db" --checksig "$rpm" 2>&1) && fail "rpmkeys took $rpm without the key: $output"
  done
  rpmkeys --dbpath "$db" --import "$work/public.asc"
  for rpm in "$tree"/packages/*.rpm; do
    output=$(rpmkeys --dbpath "$db" --checksig "$rpm" 2>&1) || fail "rpmkeys refused $rpm: $output"
    [[ $output == *"signatures OK"* ]] || fail "$rpm is not signed: $output"
    echo "$output"
  done
  gpg --batch --dearmor <"$work/public.asc" >"$check_scratch/keyring.pgp"
  gpgv --keyring "$check_scratch/keyring.pgp" "$tree/repodata/repomd.xml.asc" "$tree/repodata/repomd.xml" ||
    fail "the signature of repomd.xml does not verify"
  cp "$tree/repodata/repomd.xml" "$check_scratch/repomd.xml"
  sed -i 's/<revision>/<revision>1/' "$check_scratch/repomd.xml"
  ! gpgv --keyring "$check_scratch/keyring.pgp" "$tree/repodata/repomd.xml.asc" "$check_scratch/repomd.xml" \
    2>/dev/null || fail "the signature of repomd.xml holds for an altered one"
  echo "repomd.xml's signature verifies, and fails for an altered repomd.xml"
  dnf_sees_upgrade "$work" "$version" "$next"
}

# Fails unless dnf, in an rpm root that holds this release of pavrin and pavrin-release alone, with
# the repository that pavrin-release names alone, imports the key from pavrin-release and sees the
# next release of both as their upgrades. dnf reads a gpgkey file:// address on the machine it
# runs on, not in the install root, so the key's path is given within the root.
dnf_sees_upgrade() {
  local work=$1 version=$2 next=$3 root=$check_scratch/dnf-root tree=$1/tree/rpm output
  if ! command -v dnf >/dev/null; then
    echo "dnf is not installed (Debian package dnf): its view of the upgrade is not checked"
    return
  fi
  mkdir "$root"
  rpm --root "$root" --initdb
  rpm --root "$root" --install --nodeps --nosignature --ignorearch \
    "$(only_file "$tree/packages" "pavrin-release-$version-1.noarch.rpm")" \
    "$(only_file "$tree/packages" "pavrin-$version-1.x86_64.rpm")" 2>&1 | grep -v '^rpm: ' || true
  output=$(dnf --installroot "$root" --releasever 1 --assumeyes --quiet \
    --setopt "cachedir=$check_scratch/dnf-cache" \
    --setopt "pavrin.gpgkey=file://$root/etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin" check-update 2>&1) &&
    fail "dnf saw no upgrade: $output"
  echo "$output"
  grep -qE "^pavrin\.x86_64 +$next-1 +pavrin\$" <<<"$output" &&
    grep -qE "^pavrin-release\.noarch +$next-1 +pavrin\$" <<<"$output" ||
    fail "dnf did not see pavrin and pavrin-release $next: $output"
  echo "dnf sees pavrin $next as the upgrade of $version"
}

run_check "$@"
