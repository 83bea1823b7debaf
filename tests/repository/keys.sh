# shellcheck shell=bash
# The signing key's life, sourced by check.sh: users of apt (in a copy-on-write view of a Debian
# root), dnf and zypper (each in an rpm root of its own) who subscribe at the first release and then
# take only the ordinary updates, with their clock moved by libfaketime, through the publisher's
# calendar of PACKAGING.md: years under keys made by its recipe, a planned change of keys, and a
# key that leaks.
# The releases are the subscription packages alone, at versions of their own: what the key's life
# changes is what they carry and what signs them.

libfaketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1

# keys <work dir> <Debian root>: skips where apt in the root or libfaketime cannot run here; the
# rest runs in a mount namespace of its own (keys_view).
check_keys() {
  [[ $(id -u) == 0 ]] || skip "apt in the Debian root needs root, for chroot and mount"
  [[ -x $2/usr/bin/apt-get ]] || skip "there is no Debian root at $2 (tools/roots.sh bookworm-minimal makes one)"
  need_root_view "$2"
  [[ -r $libfaketime ]] || skip "there is no $libfaketime (Debian package libfaketime)"
  [[ $(LD_PRELOAD=$libfaketime FAKETIME=+1826d date +%Y) == $(($(date +%Y) + 5)) ]] ||
    skip "libfaketime does not move the clock here"
  unshare --mount --propagation private bash "$self" keys_view "$@"
}

check_keys_view() {
  local work=$1 root=$2 port
  # zypper keeps its cookies in /var/lib/YaST2 whatever its root: a copy-on-write view here.
  mkdir -p "$check_scratch/var-lib/upper" "$check_scratch/var-lib/work"
  mount -t overlay overlay \
    -o "lowerdir=/var/lib,upperdir=$check_scratch/var-lib/upper,workdir=$check_scratch/var-lib/work" /var/lib
  on_exit "umount /var/lib"
  export ZYPP_LOGFILE=$check_scratch/zypper.log ZYPPTMPDIR=$TMPDIR
  rm -rf "$work"
  mkdir -p "$work"
  scratch_gnupg
  serve "$work/tree" "$work/server.log"
  port=$(served_port "$work/server.log")
  # Only gpg, which dates the signatures and refuses an expired key, publishes on the day (release):
  # libfaketime's clock lives in shared memory that its first process removes as it ends, which the
  # publishing's pipelines would outlive.
  mkdir "$check_scratch/on-the-day"
  printf '#!/bin/sh\nLD_PRELOAD=%s NO_FAKE_STAT=1 exec %s "$@"\n' "$libfaketime" "$(command -v gpg)" \
    >"$check_scratch/on-the-day/gpg"
  chmod +x "$check_scratch/on-the-day/gpg"
  recipe_key archive-a
  # The configured files of the subscription packages, whose versions are set for each release.
  subscription_packages "$PAVRIN_SOURCE_DIR" "$work/build" "-DPAVRIN_REPOSITORY_URL=http://127.0.0.1:$port/" \
    "-DPAVRIN_REPOSITORY_KEY=$check_scratch/archive-a.asc"
  expiry_warned "$work"
  find "$work/tree" -mindepth 1 -delete
  planned_rotation "$work" "$root"
  find "$work/tree" -mindepth 1 -delete
  leaked_key "$work" "$root"
}

# recipe_key <name>: makes a key as PACKAGING.md's recipe does, with its expiry, in GNUPGHOME, its
# public key in <scratch>/<name>.asc and its fingerprint in keys[<name>]. A throwaway key is
# ed25519, quick to make, whatever the recipe's algorithm.
declare -A keys=()
recipe_key() {
  local expiry file=$check_scratch/$1.asc
  expiry=$(sed -n "s/^ *gpg --quick-gen-key '[^']*' [a-z0-9]* sign \([^ ]*\)$/\1/p" "$PAVRIN_SOURCE_DIR/PACKAGING.md")
  [[ $(wc -w <<<"$expiry") == 1 ]] || fail "PACKAGING.md gives no one recipe for the key: '$expiry'"
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <$1@pavrin.example>" ed25519 sign "$expiry"
  keys[$1]=$(gpg --batch --with-colons --list-keys "$1@pavrin.example" | awk -F: '/^fpr:/ { print $10; exit }')
  gpg --batch --export --armor "${keys[$1]}" >"$file"
}

# release <work> <day> <version> <package key> <signing keys> <key name>...: makes the
# subscription packages of version, carrying the public keys named, and publishes them in
# <work>/tree on the day given (days from now), the tree signed by the signing keys and the
# packages by the package key; prints what publish_repository.sh warned.
release() {
  local work=$1 day=$2 version=$3 package_key=$4 signing=$5 dir name
  shift 5
  dir=$check_scratch/release-$version
  mkdir -p "$dir/configured"
  for name in "$@"; do
    gpg --batch --export --armor "${keys[$name]}"
  done >"$dir/keys.asc"
  cp "$work/build/subscription/"pavrin.{sources,repo} "$dir/configured/"
  sed "s/^Version: .*/Version: $version/" "$work/build/subscription/pavrin-release.spec" \
    >"$dir/configured/pavrin-release.spec"
  bash "$PAVRIN_SOURCE_DIR/cmake/scripts/subscription_packages.sh" "$dir/configured" "$dir/packages" \
    "$dir/keys.asc" "$version" "$PAVRIN_RELEASE_EPOCH" "$PAVRIN_SOURCE_DIR/LICENSE" \
    "$work/build/data/changelog.gz" >/dev/null
  # shellcheck disable=SC2069 # what it warned, on the output; what it did, dropped
  PATH=$check_scratch/on-the-day:$PATH FAKETIME="+${day}d" PAVRIN_SIGNING_KEY=$signing \
    PAVRIN_PACKAGE_KEY=$package_key bash "$PAVRIN_SOURCE_DIR/cmake/scripts/publish_repository.sh" \
    "$work/tree" "$dir/packages" 2>&1 >/dev/null || fail "publishing $version on day $day failed"
  echo "--- day $day, published $version: carrying $*, the tree signed by $signing, the packages by $package_key" >&2
  sleep 1 # python's server dates files to the second, and answers If-Modified-Since by that date
}

# apt_user <name> <root>: the user's copy-on-write view of the Debian root, subscribed to nothing
# yet, in which apt reads only pavrin's repository.
apt_user() {
  local view=$check_scratch/apt-$1
  mkdir -p "$view/upper" "$view/work" "$view/merged"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$view/upper,workdir=$view/work" "$view/merged"
  mount -t proc proc "$view/merged/proc"
  mount -t tmpfs tmpfs "$view/merged/tmp"
  on_exit "umount --recursive $view/merged"
  find "$view/merged/etc/apt" -maxdepth 2 -type f \( -name sources.list -o -path '*/sources.list.d/*' \) \
    -delete
  cp "$libfaketime" "$view/merged/tmp/libfaketime.so.1"
  # libfaketime keeps its clock in shared memory that the first process makes, for its own user
  # alone: apt's methods, which apt runs as _apt, could not read it and would report every
  # signature as invalid. They run as root here instead.
  echo 'APT::Sandbox::User "root";' >"$view/merged/etc/apt/apt.conf.d/90faketime"
  # README's commands are typed at a terminal, where the user says yes; dpkg has none here.
  printf 'APT::Get::Assume-Yes "true";\nDpkg::Use-Pty "false";\n' >"$view/merged/etc/apt/apt.conf.d/90terminal"
}

# apt_as <name> <days> <command>...: runs the command in the user's view with the clock days ahead.
# The files' dates stay true: apt asks for an index only if it changed since the date of its copy.
apt_as() {
  local view=$check_scratch/apt-$1 days=$2
  shift 2
  chroot "$view/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    LD_PRELOAD=/tmp/libfaketime.so.1 FAKETIME="+${days}d" NO_FAKE_STAT=1 "$@"
}

# apt_subscribe <name> <version>: installs the pavrin-apt-source of version that the tree holds,
# as README tells users.
apt_subscribe() {
  cp "$(only_file "$tree/deb/pool/main" "pavrin-apt-source_$2_all.deb")" "$check_scratch/apt-$1/merged/tmp/"
  apt_as "$1" 0 apt-get install -y -q "/tmp/pavrin-apt-source_$2_all.deb" >/dev/null
}

# apt_update <name> <days>: apt's ordinary updates, days ahead; fails where apt warns.
apt_update() {
  local output status=0
  output=$(apt_as "$1" "$2" sh -c 'apt-get update && apt-get upgrade -y -q' 2>&1) || status=$?
  echo "$output"
  [[ $status == 0 ]] && ! grep -qE '^(W|E):' <<<"$output"
}

apt_installed() {
  apt_as "$1" 0 dpkg-query --show --showformat '${Version}' pavrin-apt-source
}

# dnf_as <name> <days> <argument>...: runs dnf on the user's root, with the clock days ahead. dnf
# keeps the repository's keys in its cache (<root>/var/cache/dnf here, as on a system), and reads
# a gpgkey file:// address on the machine it runs on, so the key's path is given within the root.
dnf_as() {
  local root=$check_scratch/dnf-$1 days=$2
  shift 2
  LD_PRELOAD=$libfaketime FAKETIME="+${days}d" NO_FAKE_STAT=1 dnf --installroot "$root" --releasever 1 --assumeyes \
    --setopt "cachedir=$root/var/cache/dnf" \
    --setopt "pavrin.gpgkey=file://$root/etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin" "$@"
}

# dnf_subscribe <name> <version>: a new rpm root with the pavrin-release of version that the tree
# holds, installed as README tells users.
dnf_subscribe() {
  local root=$check_scratch/dnf-$1 output
  mkdir -p "$root"
  rpm --root "$root" --initdb
  output=$(dnf_as "$1" 0 install "$(only_file "$tree/rpm/packages" "pavrin-release-$2-1.noarch.rpm")" 2>&1) ||
    fail "dnf user $1 could not subscribe: $output"
}

dnf_installed() {
  rpm --root "$check_scratch/dnf-$1" -q --queryformat '%{VERSION}' pavrin-release
}

# dnf_update <name> <days>: dnf's ordinary updates, days ahead. Where skip_if_unavailable is set,
# as in Debian's dnf.conf, dnf ignores a repository that it cannot read, and exits 0.
dnf_update() {
  local output status=0
  output=$(dnf_as "$1" "$2" upgrade 2>&1) || status=$?
  echo "$output"
  [[ $status == 0 ]] && ! grep -q 'Ignoring repositories' <<<"$output"
}

# zypper_user <name>: an rpm root of the user's own for zypper.
zypper_user() {
  rpm --root "$check_scratch/zypper-$1" --initdb
}

# zypper_as <name> <days> <argument>...: runs zypper on the user's root, with the clock days ahead.
zypper_as() {
  local root=$check_scratch/zypper-$1 days=$2
  shift 2
  LD_PRELOAD=$libfaketime FAKETIME="+${days}d" NO_FAKE_STAT=1 zypper --root "$root" "$@"
}

# zypper_subscribe <name> <version>: imports the key that the pavrin-release of version holds and
# installs it, as README tells openSUSE's users. zypper reads a gpgkey file: address on the
# machine it runs on, so the root's pavrin.repo names the key by its path within the root.
zypper_subscribe() {
  local root=$check_scratch/zypper-$1 release output
  release=$(only_file "$tree/rpm/packages" "pavrin-release-$2-1.noarch.rpm")
  rpm2cpio "$release" | cpio -i --quiet --to-stdout ./etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin >"$root.asc"
  rpm --root "$root" --import "$root.asc"
  output=$(zypper --root "$root" --non-interactive install "$release" 2>&1) ||
    fail "zypper user $1 could not subscribe: $output"
  sed -i "s|^gpgkey=file:///|gpgkey=file://$root/|" "$root/etc/zypp/repos.d/pavrin.repo"
}

zypper_installed() {
  rpm --root "$check_scratch/zypper-$1" -q --queryformat '%{VERSION}' pavrin-release 2>/dev/null || true
}

# zypper_update <name> <days> [new key]: zypper's ordinary updates, days ahead; its update refreshes
# the repository first (autorefresh). With a new key, the tree is signed by a key that the user
# does not trust yet, and a refresh on a terminal shows it first and is answered "a" (trust
# always), as README tells a user who has checked its fingerprint.
zypper_update() {
  if [[ ${3:-} == "new key" ]]; then
    answering 'trust always\? \[r/a/\?\] \(r\): $' a -- env LD_PRELOAD="$libfaketime" FAKETIME="+${2}d" \
      NO_FAKE_STAT=1 zypper --root "$check_scratch/zypper-$1" refresh || return
  fi
  zypper_as "$1" "$2" --non-interactive update
}

# subscribe <name> <version>: the user subscribes with apt, dnf and zypper to the tree, with the
# subscription packages of version, as README says.
subscribe() {
  apt_user "$1" "$root"
  apt_subscribe "$1" "$2"
  dnf_subscribe "$1" "$2"
  zypper_user "$1"
  zypper_subscribe "$1" "$2"
}

# takes <name> <days> <version> [new key]: fails unless the ordinary updates of each family, days
# ahead, run cleanly and bring the user's subscription to version.
takes() {
  local family output
  for family in apt dnf zypper; do
    output=$("${family}_update" "$1" "$2" "${4:-}" 2>&1) || fail "$family user $1, $2 days on: $output"
    [[ $("${family}_installed" "$1") == "$3" ]] ||
      fail "$family user $1, $2 days on, has $("${family}_installed" "$1"), not $3: $output"
    echo "$family user $1, $2 days on: updated to $3"
  done
}

# refuses <name> <days> <version> <apt's> <dnf's> <zypper's>: fails unless the updates of each
# family, days ahead, refuse the tree with an error that matches its pattern, and leave the
# subscription at version.
refuses() {
  local family patterns=("${@:4}") output
  for family in apt dnf zypper; do
    output=$("${family}_update" "$1" "$2" 2>&1 || true)
    grep -qE "${patterns[0]}" <<<"$output" || fail "$family user $1, $2 days on, took the tree: $output"
    [[ $("${family}_installed" "$1") == "$3" ]] ||
      fail "$family user $1, $2 days on, has $("${family}_installed" "$1"), not $3: $output"
    echo "$family user $1, $2 days on, stays at $3: $(grep -E "${patterns[0]}" <<<"$output" | head -n 1)"
    patterns=("${patterns[@]:1}")
  done
}

# README's commands, run as a user types them: the way back after being away too long, and the
# forgetting of a key that leaked.
readme_command() {
  local start
  start=$(grep -n "^    $1" "$PAVRIN_SOURCE_DIR/README.md" | head -n 1 | cut -d: -f1)
  [[ -n $start ]] || fail "README gives no command that starts with: $1"
  sed -n "${start}p" "$PAVRIN_SOURCE_DIR/README.md" | sed 's/^    //'
}

# planned_rotation <work> <root>: the key A of the first release, its users U1 (who updates in the
# window, once a release carries both keys), U2 (who skips that release and takes the next) and U3
# (away longer than the window). The change to B: both keys shipped and signing, then, a window on,
# B alone, which U1 and U2 take; five years on, B still signs a release, which they take, and
# README's way back brings U3 to it.
planned_rotation() {
  local work=$1 root=$2 tree=$1/tree user a b
  recipe_key archive-b
  a=${keys[archive-a]} b=${keys[archive-b]}
  release "$work" 0 1.1.1 "$a" "$a" archive-a
  for user in u1 u2 u3; do
    subscribe "$user" 1.1.1
    takes "$user" 0 1.1.1
  done
  release "$work" 30 1.1.2 "$a" "$b $a" archive-a archive-b
  takes u1 40 1.1.2
  release "$work" 150 1.1.3 "$a" "$b $a" archive-a archive-b
  takes u2 160 1.1.3
  release "$work" 220 1.1.4 "$b" "$b" archive-b
  for user in u1 u2; do
    takes "$user" 230 1.1.4 "new key"
  done
  release "$work" 1900 1.1.5 "$b" "$b" archive-b
  for user in u1 u2; do
    takes "$user" 1910 1.1.5
  done

  refuses u3 1920 1.1.1 "NO_PUBKEY ${b: -16}" "Bad GPG signature" "signed with an unknown key '${b: -16}'"
  way_back u3 1930 1.1.5
}

# expiry_warned <work>: publishing with a key that expires within the window names its date.
expiry_warned() {
  local work=$1 expires output
  gpg --batch --quiet --passphrase '' --quick-gen-key "expiring <expiring@pavrin.example>" ed25519 sign 100d
  keys[expiring]=$(gpg --batch --with-colons --list-keys expiring@pavrin.example | awk -F: '/^fpr:/ { print $10; exit }')
  expires=$(date --utc --date "@$(gpg --batch --with-colons --list-keys expiring@pavrin.example |
    awk -F: '/^pub:/ { print $7; exit }')" +%Y-%m-%d)
  output=$(release "$work" 0 1.1.0 "${keys[archive-a]}" "${keys[archive-a]} ${keys[expiring]}" archive-a 2>/dev/null)
  grep -qF "signing key ${keys[expiring]} expires on $expires, within the window of 183 days" <<<"$output" &&
    ! grep -q "${keys[archive-a]}" <<<"$output" || fail "publishing with a key that expires on $expires warned: $output"
  echo "publishing with a key that expires within the window warns: $output"
}

# way_back <name> <day> <version>: README's commands for a user away too long, on the day given,
# with the subscription package of version downloaded from the tree, restore the ordinary updates.
way_back() {
  local name=$1 day=$2 version=$3 command output
  cp "$tree/deb/pool/main/pavrin-apt-source_${version}_all.deb" "$check_scratch/apt-$name/merged/tmp/"
  command=$(readme_command "sudo apt install ./pavrin-apt-source_<version>_all.deb")
  command=${command//<version>/$version}
  output=$(apt_as "$name" "$day" sh -c "cd /tmp && ${command#sudo }" 2>&1) || fail "$command: $output"
  command=$(readme_command "sudo dnf install ./pavrin-release-<version>-1.noarch.rpm")
  command=${command//<version>/$version}
  # shellcheck disable=SC2086 # the command's words
  output=$(cd "$tree/rpm/packages" && dnf_as "$name" "$day" ${command#sudo dnf } 2>&1) || fail "$command: $output"
  # On openSUSE, as when subscribing: the key out of the package, imported, then the package.
  zypper_subscribe "$name" "$version"
  takes "$name" "$day" "$version"
  echo "README's way back restores the updates of $name with apt, dnf and zypper"
}

# leaked_key <work> <root>: the key D of the first release leaks. The next release carries the new
# key C alone, in a tree signed by both, so that a user who trusts D alone takes it; its user V,
# who took it and, on dnf and zypper, forgot D as README's notice says, refuses an attacker's newer release
# signed by D, still reads the publisher's tree, and takes the next release, signed by C alone, a
# window on.
leaked_key() {
  local work=$1 root=$2 tree=$1/tree c d id command output
  recipe_key archive-d
  recipe_key archive-c
  c=${keys[archive-c]} d=${keys[archive-d]}
  release "$work" 0 1.2.1 "$d" "$d" archive-d
  subscribe v 1.2.1
  takes v 0 1.2.1
  release "$work" 10 1.2.2 "$d" "$c $d" archive-c
  takes v 12 1.2.2
  command=$(readme_command "sudo sh -c 'rpm -e gpg-pubkey-<key id>")
  id=${d: -8}
  command=${command//<key id>/${id,,}}
  command=${command//rpm -e/rpm --root $check_scratch/dnf-v -e}
  command=${command//\/var\/cache/$check_scratch\/dnf-v\/var\/cache}
  output=$(bash -c "${command#sudo }" 2>&1) || fail "$command: $output"
  echo "dnf user v forgot $d: ${command#sudo }"
  command=${command//$check_scratch\/dnf-v/$check_scratch\/zypper-v}
  output=$(bash -c "${command#sudo }" 2>&1) || fail "$command: $output"
  echo "zypper user v forgot $d: ${command#sudo }"
  # The attacker's tree: the publisher's, with a newer release added and signed by D alone.
  mv "$tree" "$work/genuine"
  cp -a "$work/genuine" "$tree"
  release "$work" 20 1.2.9 "$d" "$d" archive-d
  refuses v 22 1.2.2 "NO_PUBKEY ${d: -16}" "Bad GPG signature" "signed with an unknown key '${d: -16}'"
  rm -rf "$tree"
  mv "$work/genuine" "$tree"
  # The publisher's tree of the leak, signed by both, as V, who trusts C alone, finds it until the
  # window has passed.
  takes v 30 1.2.2
  release "$work" 200 1.2.3 "$c" "$c" archive-c
  takes v 210 1.2.3 "new key"
}
