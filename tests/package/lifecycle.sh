#!/usr/bin/env bash
# lifecycle.sh <source dir> <work dir>: installs pavrin, installs it again, moves, stages and takes
# it back as its users do, each case from a fresh build tree of its own, into a home that holds the
# user's own files beside and around the install. After each case's last uninstall the home is
# exactly as it was before the first install: every file of the user's is there, unchanged, and
# nothing of the install is left. Every install runs under umask 077, and what it creates must be
# 0755 (directories and the program) and 0644 (the rest) all the same.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../check_lib.sh"
umask 022
source_dir=$1
work=$2
need cmake ninja

entries=(chrome msedge brave)
installed=(bin/pavrin share/doc/pavrin/copyright share/doc/pavrin/changelog.gz
  share/icons/hicolor/scalable/apps/pavrin.svg share/man/man1/pavrin.1.gz
  share/metainfo/example.pavrin.pavrin.metainfo.xml)
for brand in "${entries[@]}"; do
  installed+=("share/applications/$brand-pavrin.example__pavrin_app_-Default.desktop")
done

# The user's own files, in and beside the places an install goes to below home.
user_files() {
  local home=$1
  mkdir -p "$home/.local/bin" "$home/.local/share/applications" \
    "$home/.local/share/icons/hicolor/48x48/apps" "$home/ann[work]"
  echo 'my own tool' >"$home/.local/bin/my-tool"
  printf '[Desktop Entry]\nType=Application\nName=Mine\nExec=my-tool\n' \
    >"$home/.local/share/applications/mine.desktop"
  echo 'not a png' >"$home/.local/share/icons/hicolor/48x48/apps/mine.png"
  echo 'notes' >"$home/notes"
  echo 'work' >"$home/ann[work]/plan"
}

# Everything below dir, with the mode and size of each entry and the time of each file.
snapshot() {
  find "$1" \( -type d -printf '%p d %m\n' \) -o -printf '%p %y %m %s %T@\n' | LC_ALL=C sort
}

# Runs "cmake --install" of tree into prefix under umask 077, with the rest of the arguments
# before it (an environment); fails unless its status is want (0 unless given as WANT).
install_into() {
  local tree=$1 prefix=$2 status=0
  (umask 077 && env "${@:3}" cmake --install "$tree" --prefix "$prefix") >"$tree/install.log" 2>&1 ||
    status=$?
  [[ $status == "${WANT:-0}" ]] || fail "installing to ${prefix@Q} ended with $status: $(cat "$tree/install.log")"
}

# Runs the uninstall target of tree; fails unless it succeeds.
uninstall() {
  local tree=$1 status=0
  cmake --build "$tree" --target uninstall >"$tree/uninstall.log" 2>&1 || status=$?
  [[ $status == 0 ]] || fail "the uninstall ended with $status: $(cat "$tree/uninstall.log")"
}

# Fails unless everything is installed in root (DESTDIR and prefix) with the modes it must have,
# each directory there 0755, and the entries naming the program of prefix by its absolute path.
installed_in() {
  local root=$1 prefix=$2 file mode
  for file in "${installed[@]}"; do
    [[ -f "$root/$file" ]] || fail "$root/$file was not installed"
    mode=$(stat -c %a "$root/$file")
    [[ $mode == 644 || ($file == bin/pavrin && $mode == 755) ]] || fail "$root/$file is $mode"
  done
  local closed
  closed=$(find "$root" -type d ! -perm 755)
  [[ -z "$closed" ]] || fail "directories that are not 0755: $closed"
  local exec
  exec=$(grep '^Exec=' "$root/share/applications/chrome-pavrin.example__pavrin_app_-Default.desktop")
  [[ $exec == "Exec=$prefix/bin/pavrin" || $exec == 'Exec="/'* ]] || fail "the entry in $root runs $exec"
}

# round_trip <prefix below home>: an install, an update over it, and one uninstall.
case_round_trip() {
  local prefix="$home/$1"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  uninstall "$tree"
}

# An entry of the user's, edited after the install or replaced by a link, is theirs: the uninstall
# leaves it, says so and succeeds; the rest goes. The user's change is then undone, so that the
# home is as it was.
case_edited() {
  local prefix="$home/.local" entry
  entry="$prefix/share/applications/chrome-pavrin.example__pavrin_app_-Default.desktop"
  install_into "$tree" "$prefix"
  echo 'NoDisplay=true' >>"$entry"
  ln -sf "$prefix/share/doc/pavrin/copyright" "$prefix/share/man/man1/pavrin.1.gz"
  uninstall "$tree"
  grep -q "Leaving $entry: it was changed after it was installed" "$tree/uninstall.log" ||
    fail "the uninstall did not name the edited entry: $(cat "$tree/uninstall.log")"
  [[ -L "$prefix/share/man/man1/pavrin.1.gz" ]] || fail "the uninstall removed the user's link"
  [[ $(tail -n 1 "$entry") == NoDisplay=true ]] || fail "the uninstall removed the edited entry"
  rm "$entry" "$prefix/share/man/man1/pavrin.1.gz"
  rmdir "$prefix/share/man/man1" "$prefix/share/man"
}

# A staging install with DESTDIR, as a distribution makes it, beside a live install to the very
# prefix it stages: it neither joins nor replaces the live one's record, its entries name the
# final path, and the uninstall takes back the live install alone; so is one that marks itself
# as staging, as cpack's and the tests' do.
case_destdir() {
  local prefix="$home/.local" stage="$work/stage"
  install_into "$tree" "$prefix" DESTDIR="$stage"
  installed_in "$stage$prefix" "$prefix"
  [[ ! -e "$prefix/bin/pavrin" ]] || fail "the staging install wrote to the real prefix"
  uninstall "$tree"
  grep -q 'No install from this build tree' "$tree/uninstall.log" || fail "a staging install was recorded"
  install_into "$tree" "$prefix"
  install_into "$tree" "$prefix" DESTDIR="$stage"
  install_into "$tree" "$stage/marked" PAVRIN_STAGING_INSTALL=1
  local staged
  staged=$(snapshot "$stage")
  uninstall "$tree"
  [[ $(snapshot "$stage") == "$staged" ]] || fail "the uninstall touched the staged trees"
  rm -rf "$stage"
}

# Prefixes that the install cannot carry exactly are refused before anything is created.
case_refused() {
  local name before
  before=$(snapshot "$home")
  for name in 'notes;v2/.local' 'back\slash/.local' '100%/.local' $'new\nline/.local'; do
    WANT=1 install_into "$tree" "$home/$name"
    grep -q "cannot be installed to" "$tree/install.log" || fail "no reason given: $(cat "$tree/install.log")"
    [[ $(snapshot "$home") == "$before" ]] || fail "installing to ${name@Q} created files"
  done
  uninstall "$tree"
}

# A relative prefix is resolved against the current directory; the entries name it absolutely.
case_relative() {
  local prefix
  for prefix in "rel" "./dot/.local" "../$(basename "$home")/up"; do
    (cd "$home" && timeout 120 cmake --install "$tree" --prefix "$prefix" >/dev/null) ||
      fail "installing to the relative prefix $prefix failed"
    local absolute
    absolute=$(cd "$home" && realpath -ms "$prefix")
    installed_in "$absolute" "$absolute"
  done
  uninstall "$tree"
}

# Installs to two prefixes stay on the record until both are taken back, and the uninstall says
# where each was; so do two installs at once, to different prefixes or to the same one.
case_several_prefixes() {
  install_into "$tree" "$home/a"
  install_into "$tree" "$home/b"
  uninstall "$tree"
  local prefix
  for prefix in "$home/a" "$home/b"; do
    grep -qxF -- "-- Taking back the install in $prefix" "$tree/uninstall.log" ||
      fail "the uninstall did not say it took back $prefix: $(cat "$tree/uninstall.log")"
  done
  local pids=() pid
  for prefix in "$home/c" "$home/d" "$home/c" "$home/d"; do
    cmake --install "$tree" --prefix "$prefix" >/dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || fail "one of the installs at once failed"
  done
  installed_in "$home/c" "$home/c"
  installed_in "$home/d" "$home/d"
  uninstall "$tree"
}

# The same tree configured for another host and installed over the first install: only the new
# host's entries and metainfo are there, and one uninstall leaves nothing.
case_other_host() {
  local prefix="$home/.local"
  install_into "$tree" "$prefix"
  cmake "$tree" -DPAVRIN_HOST=apps.acme-corp.test >/dev/null
  cmake --build "$tree" >/dev/null
  install_into "$tree" "$prefix"
  local listed
  listed=$(cd "$prefix/share" && ls applications metainfo | tr '\n' ' ')
  [[ $listed == "applications: brave-apps.acme-corp.test__pavrin_app_-Default.desktop chrome-apps.acme-corp.test__pavrin_app_-Default.desktop mine.desktop msedge-apps.acme-corp.test__pavrin_app_-Default.desktop  metainfo: test.acme_corp.apps.pavrin.metainfo.xml " ]] ||
    fail "after the update: $listed"
  uninstall "$tree"
}

# Whether unwritable can make a directory unwritable: by its mode for an ordinary user, by a
# read-only bind mount in a mount namespace of its own for root.
can_make_unwritable() {
  [[ $EUID != 0 ]] || unshare --mount --propagation private true 2>/dev/null
}

# unwritable <dir> <command>...: runs command with dir unwritable, and ends with its status.
unwritable() {
  local dir=$1 status=0
  shift
  if [[ $EUID != 0 ]]; then
    chmod a-w "$dir"
    "$@" || status=$?
    chmod u+w "$dir"
    return $status
  fi
  unshare --mount --propagation private bash -c 'mount --bind -o ro "$1" "$1" && shift && "$@"' \
    unwritable "$dir" "$@"
}

# An uninstall that cannot remove what it should (no permission, a read-only file system) names
# it, fails and keeps it on the record; once it may, a second uninstall takes back the rest.
case_no_permission() {
  can_make_unwritable || skip_case "it needs a mount namespace as root, and none can be made"
  local prefix="$home/.local"
  install_into "$tree" "$prefix"
  ! unwritable "$prefix/share/applications" cmake --build "$tree" --target uninstall \
    >"$tree/uninstall.log" 2>&1 || fail "the uninstall without permission succeeded"
  grep -q "Cannot remove $prefix/share/applications/chrome-" "$tree/uninstall.log" ||
    fail "the uninstall did not name what it could not remove: $(cat "$tree/uninstall.log")"
  [[ -f "$prefix/share/applications/chrome-pavrin.example__pavrin_app_-Default.desktop" ]] ||
    fail "the entry is gone"
  [[ ! -e "$prefix/bin/pavrin" ]] || fail "the uninstall did not take back what it could"
  uninstall "$tree"
}

# An install that fails part-way, here at a share/ that it may not write, is on the record as far
# as it got, and the uninstall takes that back.
case_failed_part_way() {
  can_make_unwritable || skip_case "it needs a mount namespace as root, and none can be made"
  local prefix="$home/.local"
  ! (umask 077 && unwritable "$prefix/share" cmake --install "$tree" --prefix "$prefix") \
    >"$tree/install.log" 2>&1 || fail "the install into a read-only share/ succeeded"
  [[ -x "$prefix/bin/pavrin" ]] || fail "the install did not get as far as bin/pavrin"
  uninstall "$tree"
}

# The tree belongs to a user; root installs from it to a system prefix, and then the user can
# still install from it, and remove it whole.
case_root_then_user() {
  [[ $EUID == 0 ]] || skip_case "it needs root, to install as root and as another user"
  local user=nobody
  as_user() {
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups env HOME="$own" TMPDIR="$own" "$@"
  }
  local own="$work/own"
  mkdir "$own" "$home/user-home"
  chown "$user" "$own" "$home/user-home"
  as_user true 2>/dev/null || skip_case "setpriv cannot drop to $user"
  as_user test -r "$source_dir/CMakeLists.txt" -a -w "$own" ||
    skip_case "$user cannot reach the source or $own"
  as_user cmake -S "$source_dir" -B "$own/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  as_user cmake --build "$own/build" >/dev/null
  cmake --install "$own/build" --prefix "$home/system" >/dev/null
  as_user cmake --install "$own/build" --prefix "$home/user-home/.local" >/dev/null ||
    fail "the user's own install after root's failed"
  local foreign
  foreign=$(find "$own/build" -type d ! -user "$user")
  [[ -z "$foreign" ]] || fail "root left directories in the user's tree: $foreign"
  cmake --build "$own/build" --target uninstall >/dev/null
  as_user rm -rf "$own/build" || fail "the user cannot remove the tree"
  rmdir "$own" "$home/user-home"
}

# A checkout saved as "pavrin (1)" beside another, with quotes and UTF-8 in its path, builds,
# installs and is taken back.
case_checkout_path() {
  local checkout="$work/it's pavrin (1) ünï"
  mkdir -p "$checkout"
  (cd "$source_dir" && cp -r CMakeLists.txt CMakePresets.json LICENSE bench cmake data desktop po tests \
    "$checkout/")
  local odd_tree="$checkout/build (2)"
  fresh_build "$checkout" "$odd_tree"
  install_into "$odd_tree" "$home/.local"
  installed_in "$home/.local" "$home/.local"
  uninstall "$odd_tree"
  rm -rf "$checkout"
}

skip_case() {
  echo "skipped: $*"
  exit 0
}

# Each row: a case and its argument.
cases=(
  "round_trip .local"
  "round_trip new/.local"
  "round_trip ann[work]/.local"
  "round_trip józef/.local"
  "round_trip a]b[c/.local"
  "round_trip it's \"quoted\" \$HOME & * ? (1)/.local"
  "edited"
  "destdir"
  "refused"
  "relative"
  "several_prefixes"
  "other_host"
  "no_permission"
  "failed_part_way"
  "root_then_user"
  "checkout_path"
)
rm -rf "$work"
mkdir -p "$work"
index=0
for row in "${cases[@]}"; do
  index=$((index + 1))
  name=${row%% *}
  argument=${row#"$name"}
  argument=${argument# }
  echo "case $index: $name ${argument@Q}"
  (
    home="$work/$index/home"
    work="$work/$index"
    tree="$work/tree"
    mkdir -p "$home"
    fresh_build "$source_dir" "$tree"
    user_files "$home"
    before=$(snapshot "$home")
    "case_$name" "$argument"
    after=$(snapshot "$home")
    [[ $after == "$before" ]] || fail "the home differs from before: $(diff <(echo "$before") <(echo "$after"))"
    [[ -z $(find "$tree/install-records" -name '*.record') ]] || fail "records are left"
    echo "  the home is as it was"
  )
  rm -rf "${work:?}/$index"
done
