#!/usr/bin/env bash
# Checks of the subscription packages and of the repository that they subscribe to, each run by
# CTest as "check.sh <check> <args>", against the build's facts (tests/check_lib.sh). Every
# key is a throwaway one, made in a GnuPG home of the check's own.
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")
source "$(dirname "$self")/../check_lib.sh"
source "$(dirname "$self")/zypper.sh"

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

# subscription <work dir>: without a key there are no subscription packages and the
# configure step says so in one line, a secret key is refused; with a key, pavrin-apt-source and
# pavrin-release hold what apt and dnf need, as lintian and rpmlint want, and two builds in
# different trees under different umasks give the same bytes.
check_subscription() {
  local source=$PAVRIN_SOURCE_DIR work=$1 url=https://pavrin.example/pavrin/packages/ output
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
  [[ $(grep -v '^#' "$sources") == "Types: deb"$'\n'"URIs: ${url}deb/"$'\n'"Suites: stable"$'\n'"Components: main"$'\n'"Signed-By: $keyring"$'\n'"Enabled: yes"$'\n'"Targets-Add: DEP-11-icons-large" ]] ||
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
  for setting in "baseurl=${url}rpm/" enabled=1 gpgcheck=1 repo_gpgcheck=1 pkg_gpgcheck=1 \
    gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin; do
    grep -qxF -- "$setting" "$extracted/etc/yum.repos.d/pavrin.repo" || fail "pavrin.repo lacks $setting"
  done
  holds_key_alone "$extracted/etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin" "$key"
  local output unexpected
  output=$(rpmlint -c "$(dirname "$self")/../package/rpmlint.toml" "$rpm" 2>&1 || true)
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

# repository <work dir> <sysroot> <root>...: the release packages for amd64 of this build's
# version, with their subscription packages, and those of the next
# version, built against Debian 11 for amd64 from a source whose changelog holds one more entry,
# are published in turn with publish_repository.sh, signed with a throwaway key, and served
# from 127.0.0.1. In a copy-on-write view of each Debian root that is there (amd64), apt
# subscribes, installs the first and upgrades to the next, refuses an altered or foreign
# InRelease, keeps "Enabled: no" through an upgrade of pavrin-apt-source, and stops when it is
# purged; where the root has appstream, the software centre's catalogue finds Pavrin before it is
# installed, shows the next release once it is published, and an altered catalogue is refused.
# A tree that starts as one published before the catalogue (where apt reads none, and on the rpm
# side) gains it with the next release. On the rpm side, rpmkeys and gpg check the signatures of
# the packages and the metadata, repomd.xml names the catalogue, and dnf sees the next release as
# pavrin's upgrade; zypper subscribes, installs, refuses what the signatures do not vouch for, and
# updates (zypper.sh) in a root of its own, from the rpm side as published with this release alone
# (kept as rpm-of-this), then with the next.
check_repository() {
  appstreamcli compose --version >/dev/null 2>&1 ||
    skip "appstreamcli compose is not installed (Debian package appstream-compose)"
  local source=$PAVRIN_SOURCE_DIR work=$1 release=$PAVRIN_BUILD_DIR/release/amd64/packages
  local sysroot=$2 version=$PAVRIN_VERSION epoch=$PAVRIN_RELEASE_EPOCH root roots=()
  for root in "${@:3}"; do
    if [[ -x $root/usr/bin/apt-get ]]; then
      roots+=("$root")
    else
      echo "there is no Debian root at $root: apt is not checked there"
    fi
  done
  [[ ${#roots[@]} -gt 0 ]] || skip "there is no Debian root at ${*:3} (tools/roots.sh bullseye-root-amd64 makes one)"
  [[ $(id -u) == 0 ]] || skip "apt in the Debian roots needs root, for chroot and mount"
  for root in "${roots[@]}"; do
    need_root_view "$root"
  done
  [[ -d $sysroot ]] || skip "there is no Debian 11 sysroot at $sysroot (tools/roots.sh bullseye-sysroot-amd64 makes it)"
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

  local publish=(env "PAVRIN_SIGNING_KEY=$key" bash
    "$(dirname "$self")/../../cmake/scripts/publish_repository.sh" "$work/tree")
  unlisted_refused "$work" "$release" "$version" "${publish[@]}"
  for root in "${roots[@]}"; do
    echo "=== apt in $root"
    find "$work/tree" -mindepth 1 -delete
    "${publish[@]}" "$release" "$work/this/subscription-packages"
    rm -rf "$work/rpm-of-this"
    cp -a "$work/tree/rpm" "$work/rpm-of-this"
    if [[ -x $root/usr/bin/appstreamcli ]]; then
      as_before_the_catalogue "$work/tree" "$key" rpm
    else
      as_before_the_catalogue "$work/tree" "$key" deb rpm
    fi
    unshare --mount --propagation private bash "$self" apt_view "$work" "$root" "$version" "$next" \
      "$other" "$work/this/subscription-packages" "$work/next/subscription-packages" \
      "${publish[@]}" "$work/next/packages" "$work/next/subscription-packages"
    deb_catalogue_published "$work" "$next"
  done
  rpm_side "$work" "$version" "$next"
  ! grep -E '" 404 ' "$work/server.log" || fail "apt or dnf asked for a file that the repository names but lacks"
  unshare --mount --propagation private bash "$self" zypper_view "$work" "$key" "$other" "$version" "$next"
}

# unlisted_refused <work> <release packages> <version> <command>...: fails unless the command
# refuses to publish a pavrin whose metainfo appstreamcli compose refuses (an empty ID), which the
# software centres would not list, before it signs anything.
unlisted_refused() {
  local work=$1 unpacked=$check_scratch/unlisted output
  dpkg-deb --raw-extract "$(only_file "$2" "pavrin_${3}_amd64.deb")" "$unpacked"
  sed -i 's|<id>[^<]*</id>|<id></id>|' "$unpacked"/usr/share/metainfo/*.xml
  mkdir "$work/unlisted"
  dpkg-deb --root-owner-group --build "$unpacked" "$work/unlisted/pavrin_${3}_amd64.deb" >/dev/null
  output=$("${@:4}" "$work/unlisted" 2>&1) && fail "a pavrin that no software centre would list was published: $output"
  grep -q "no component of pavrin" <<<"$output" && [[ ! -e $work/tree/deb/dists/stable/InRelease ]] ||
    fail "the publishing of a pavrin without a component failed otherwise: $output"
  find "$work/tree" -mindepth 1 -delete
  echo "a pavrin whose metainfo appstreamcli compose refuses is not published"
}

# as_before_the_catalogue <tree> <key> <side>...: takes the AppStream catalogue out of the deb or
# rpm side of the tree and signs the indexes again, as a tree published before there was one.
as_before_the_catalogue() {
  local tree=$1 key=$2 side dists=$1/deb/dists/stable repodata=$1/rpm/repodata
  for side in "${@:3}"; do
    case $side in
      deb)
        rm -r "$dists/main/dep11"
        sed -i '\| main/dep11/|d' "$dists/Release"
        gpg --batch --yes --quiet --local-user "$key" --clearsign --output "$dists/InRelease" "$dists/Release"
        gpg --batch --yes --quiet --local-user "$key" --detach-sign --armor --output "$dists/Release.gpg" \
          "$dists/Release"
        ;;
      rpm)
        modifyrepo_c --remove appstream "$repodata" >/dev/null
        modifyrepo_c --remove appstream-icons "$repodata" >/dev/null
        gpg --batch --yes --quiet --local-user "$key" --detach-sign --armor --output "$repodata/repomd.xml.asc" \
          "$repodata/repomd.xml"
        ! grep -q appstream "$repodata/repomd.xml" || fail "repomd.xml still names a catalogue"
        ;;
    esac
    echo "the $side side starts without a catalogue, as a tree published before it"
  done
}

# Fails unless the InRelease, verified with the publisher's key, names each file of the catalogue
# with the digest of the file served, and the catalogue of amd64 gives version as the newest
# release of the package pavrin.
deb_catalogue_published() {
  local work=$1 version=$2 dists=$1/tree/deb/dists/stable sum size name named=0
  gpg --batch --dearmor <"$work/public.asc" >"$check_scratch/publisher.pgp"
  gpgv --keyring "$check_scratch/publisher.pgp" "$dists/InRelease" 2>/dev/null ||
    fail "the InRelease does not verify"
  while read -r sum size name; do
    [[ $(sha256sum <"$dists/$name" | cut -d' ' -f1) == "$sum" && $(stat -c %s "$dists/$name") == "$size" ]] ||
      fail "$name is not the file that the InRelease names"
    named=$((named + 1))
  done < <(sed -n '/^SHA256:$/,/^[^ ]/s|^ \([0-9a-f]*\) *\([0-9]*\) \(main/dep11/.*\)$|\1 \2 \3|p' "$dists/InRelease")
  [[ $named -gt 0 ]] || fail "the InRelease names no catalogue"
  catalogue_newest "$(zcat "$dists/main/dep11/Components-amd64.yml.gz")" "$version"
  echo "the InRelease names $named catalogue files, as they are served; pavrin's newest release there is $version"
}

# catalogue_newest <DEP-11 YAML> <version>: fails unless the catalogue holds one component, of the
# package pavrin, whose first release is version.
catalogue_newest() {
  [[ $(grep -c '^Package: ' <<<"$1") == 1 ]] && grep -qx 'Package: pavrin' <<<"$1" ||
    fail "the catalogue names the packages: $(grep '^Package: ' <<<"$1")"
  [[ $(sed -n '/^Releases:$/,$s/^- version: //p' <<<"$1" | head -n 1) == "$2" ]] ||
    fail "the catalogue's newest release is not $2: $(sed -n '/^Releases:$/,$p' <<<"$1")"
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

  local catalogue=yes
  if [[ -x $view/merged/usr/bin/appstreamcli ]]; then
    # The icons, which the appstream package's apt configuration names but leaves disabled.
    printf 'Acquire::IndexTargets::deb::%s::DefaultEnabled "true";\n' DEP-11-icons DEP-11-icons-large \
      >"$view/merged/etc/apt/apt.conf.d/90icons"
  else
    catalogue=no
    echo "appstream is not installed in $root: the software centre's catalogue is not read there"
  fi

  in_view apt-get install -y -q /tmp/apt-source-this.deb
  clean_update
  [[ $catalogue == no ]] || catalogue_shows "$version"
  in_view apt-get install -y -q --no-install-recommends pavrin
  [[ $(installed) == "$version" ]] || fail "apt installed pavrin $(installed), not $version"
  echo "apt installed pavrin $version from the repository"
  [[ $catalogue == no ]] || metainfo_valid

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
  refused "an InRelease altered after signing" InRelease "signatures were invalid: BADSIG|Message has been manipulated"
  a_second_later
  gpg --batch --yes --quiet --local-user "$other" --clearsign --output "$inrelease" \
    "$tree/deb/dists/stable/Release"
  refused "an InRelease signed by another key" InRelease "NO_PUBKEY ${other: -16}|Missing key $other"
  a_second_later
  cp "$work/InRelease.genuine" "$inrelease"
  [[ $catalogue == no ]] || catalogue_altered_refused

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
  [[ $catalogue == no ]] || catalogue_shows "$next"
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

# Fails unless the software centre's catalogue in the view, refreshed without a warning, finds
# Pavrin by its name as the package pavrin, with the summary of the metainfo in the package of
# version, the desktop entry that the package installs as its launchable, its icon at 64 and 128
# pixels, and version as its newest release.
catalogue_shows() {
  local version=$1 deb output id icon size launchable summary
  deb=$(only_file "$tree/deb/pool/main" "pavrin_${version}_amd64.deb")
  output=$(in_view appstreamcli refresh-cache --force 2>&1) || fail "appstreamcli refresh-cache failed: $output"
  ! grep -qv 'cache was updated successfully' <<<"$output" ||
    fail "appstreamcli refresh-cache says: $output"
  output=$(in_view appstreamcli search Pavrin)
  echo "$output"
  id=$(sed -n 's/^Identifier: \([^ ]*\) .*/\1/p' <<<"$output")
  summary=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/metainfo/*.xml' |
    sed -n 's|^ *<summary>\(.*\)</summary>$|\1|p')
  [[ $(wc -w <<<"$id") == 1 ]] && grep -qx 'Name: Pavrin' <<<"$output" && grep -qx 'Package: pavrin' <<<"$output" &&
    grep -qxF "Summary: $summary" <<<"$output" || fail "appstreamcli search Pavrin finds: $output"
  output=$(in_view appstreamcli dump "$id")
  launchable=$(sed -n 's|^ *<launchable type="desktop-id">\(.*\)</launchable>$|\1|p' <<<"$output")
  [[ -n $launchable ]] && dpkg-deb --contents "$deb" | grep " \./usr/share/applications/$launchable\$" >/dev/null ||
    fail "the catalogue's launchable is '$launchable', which pavrin $version does not install"
  for size in 64 128; do
    icon=$(sed -n "s|^ *<icon type=\"cached\" width=\"$size\" height=\"$size\">\(.*\)</icon>\$|\1|p" <<<"$output")
    icon=$(find "$view/merged/var/lib/swcatalog/icons" -path "*/${size}x$size/$icon" -print -quit)
    # A PNG's width and height, after its signature and the header chunk's length and type.
    [[ -n $icon && $(od -An -tu1 -j16 -N8 "$icon" | tr -s ' ') == " 0 0 0 $size 0 0 0 $size" ]] ||
      fail "there is no cached icon of $size pixels: $(grep '<icon' <<<"$output")"
  done
  [[ $(sed -n 's/^ *<release .*version="\([^"]*\)".*/\1/p' <<<"$output" | head -n 1) == "$version" ]] ||
    fail "the catalogue's newest release is not $version: $(grep '<release ' <<<"$output")"
  echo "the software centre's catalogue finds Pavrin $version, as the package pavrin, with its icons"
}

# Fails unless appstreamcli in the view accepts the metainfo that pavrin installed.
metainfo_valid() {
  local metainfo output
  metainfo=$(in_view dpkg-query --listfiles pavrin | grep '^/usr/share/metainfo/.*\.xml$')
  output=$(in_view appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $output"
  echo "appstreamcli validate accepts $metainfo"
}

# Fails unless apt-get update, with a catalogue altered after the InRelease was signed, refuses it
# as it refuses an altered index, and the software centre still shows the release before.
catalogue_altered_refused() {
  local dep11=$tree/deb/dists/stable/main/dep11 genuine=$work/Components.genuine sum
  cp "$dep11/Components-amd64.yml.gz" "$genuine"
  # What apt has not fetched yet: the catalogue of the next release.
  catalogue_newest "$(zcat "$genuine")" "$next"
  sum=$(sha256sum <"$genuine" | cut -d' ' -f1)
  a_second_later
  # One byte of the compressed data, so that only the digest tells.
  printf '\x55' | dd of="$dep11/Components-amd64.yml.gz" bs=1 seek=64 conv=notrunc status=none
  cp "$dep11/Components-amd64.yml.gz" "$dep11/by-hash/SHA256/$sum"
  refused "a catalogue altered after signing" Components "Hash Sum mismatch"
  catalogue_shows "$version"
  a_second_later
  cp "$genuine" "$dep11/Components-amd64.yml.gz"
  cp "$genuine" "$dep11/by-hash/SHA256/$sum"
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

# refused <what> <file> <pattern>: fails unless apt-get update refuses the file of the repository
# as it is now with its own error, matching pattern, and keeps the indexes it had, and apt-get
# upgrade then leaves pavrin as it was.
refused() {
  local what=$1 file=$2 pattern=$3 output before
  before=$(installed)
  output=$(in_view apt-get update 2>&1 || true)
  local kept="The repository is not updated and the previous index files will be used"
  [[ $file == InRelease ]] || kept="They have been ignored, or old ones used instead"
  grep -qE "^Err:.*$file" <<<"$output" && grep -qE "$pattern" <<<"$output" && grep -qF "$kept" <<<"$output" ||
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
  rpm_catalogue_named "$work" "$next"
  dnf_sees_upgrade "$work" "$version" "$next"
}

# Fails unless the verified repomd.xml names the AppStream catalogue and its icons with the digests
# of the files served, the catalogue says what the apt side's does, of the package pavrin at
# version, and the icons are there at 64 and 128 pixels under the name that it gives them.
rpm_catalogue_named() {
  local work=$1 version=$2 tree=$1/tree/rpm type sum location catalogue icon icons size
  local -A files=()
  while read -r type sum location; do
    [[ $(sha256sum <"$tree/$location" | cut -d' ' -f1) == "$sum" ]] ||
      fail "$location is not the file that repomd.xml names"
    files[$type]=$tree/$location
  done < <(python3 - "$tree/repodata/repomd.xml" <<'PYTHON'
import sys
import xml.etree.ElementTree as ET
ns = {"repo": "http://linux.duke.edu/metadata/repo"}
for data in ET.parse(sys.argv[1]).getroot().findall("repo:data", ns):
    print(data.get("type"), data.find("repo:checksum", ns).text, data.find("repo:location", ns).get("href"))
PYTHON
  )
  [[ -n ${files[appstream]:-} && -n ${files[appstream-icons]:-} ]] ||
    fail "repomd.xml names no catalogue and icons: ${!files[*]}"
  zcat "${files[appstream]}" >"$check_scratch/appstream.xml"
  appstreamcli convert --format=yaml "$check_scratch/appstream.xml" "$check_scratch/appstream.yml" >/dev/null
  catalogue=$(<"$check_scratch/appstream.yml")
  catalogue_newest "$catalogue" "$version"
  # Apart from the origin, in the header, the same component as apt's.
  [[ $(sed '1,/^---$/d' <<<"$catalogue") == \
    "$(zcat "$work/tree/deb/dists/stable/main/dep11/Components-amd64.yml.gz" | sed '1,/^---$/d')" ]] ||
    fail "the rpm side's catalogue differs from apt's: $catalogue"
  icon=$(sed -n '/^  cached:$/,/^  [a-z]/s/^  - name: //p' <<<"$catalogue" | sort -u)
  icons=$(tar -tzf "${files[appstream-icons]}")
  for size in 64 128; do
    grep -qx "${size}x$size/$icon" <<<"$icons" || fail "the icons hold no ${size}x$size/$icon: $icons"
  done
  echo "repomd.xml names the catalogue of pavrin $version and its icons, as apt's"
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

source "$(dirname "$self")/software_centre.sh"
source "$(dirname "$self")/keys.sh"
run_check "$@"
