#!/usr/bin/env bash
# lifecycle.sh <work dir> <shared tree> <row>: installs pavrin, updates, moves, stages and
# uninstalls it as its users do, in the row named, the function case_<row>, into a home that holds
# the user's own files beside and around the install; tests/CMakeLists.txt declares a test for each
# row. The rows share one build tree of the source in PAVRIN_FACTS, which
# "lifecycle.sh <work dir> <shared tree> build" builds; a row builds a tree of its own only where
# the tree itself is what it is about. After the row's last uninstall the
# home is exactly as it was before the first install: every file of the user's is there,
# unchanged, and nothing of the install is left. Every install runs under umask 077, and what it
# creates must be 0755 (directories and the program) and 0644 (the rest) all the same.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../check_lib.sh"
umask 022
source_dir=$PAVRIN_SOURCE_DIR
work=$1
shared_tree=$2
row=$3

# What an install of the shared tree writes below its prefix, as the tree lists it.
installed_files() {
  cat "$tree/installed-files.txt"
}

# The main menu entry that an install of the shared tree writes, below its prefix.
main_entry() {
  grep -m 1 '/applications/' "$tree/installed-files.txt"
}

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
# before it (an environment); fails unless its status is want (0 unless given as WANT). Its
# output is in $work/install.log.
install_into() {
  local tree=$1 prefix=$2 status=0
  (umask 077 && env "${@:3}" cmake --install "$tree" --prefix "$prefix") >"$work/install.log" 2>&1 ||
    status=$?
  [[ $status == "${WANT:-0}" ]] || fail "installing to ${prefix@Q} ended with $status: $(cat "$work/install.log")"
}

# Runs the uninstall script that the install put in prefix; fails unless it succeeds. Its output
# is in $work/uninstall.log.
uninstall() {
  local prefix=$1 status=0
  cmake -P "$prefix/share/pavrin/uninstall.cmake" >"$work/uninstall.log" 2>&1 || status=$?
  [[ $status == 0 ]] || fail "the uninstall ended with $status: $(cat "$work/uninstall.log")"
}

# Runs the uninstall target of tree; fails unless it succeeds.
uninstall_tree() {
  local tree=$1 status=0
  cmake --build "$tree" --target uninstall >"$work/uninstall.log" 2>&1 || status=$?
  [[ $status == 0 ]] || fail "the uninstall ended with $status: $(cat "$work/uninstall.log")"
}

# Fails unless the log (install or uninstall) says text.
says() {
  grep -qF -- "$2" "$work/$1.log" || fail "the $1 did not say ${2@Q}: $(cat "$work/$1.log")"
}

# Fails unless the log (install or uninstall) holds message whole and once, with blanks or line
# ends on either side, each run of blanks and line ends taken as one blank: CMake wraps a message
# that holds a line end.
refuses() {
  local text message rest
  text=" $(tr -s '[:space:]' ' ' <"$work/$1.log") "
  message=" $(tr -s '[:space:]' ' ' <<<"$2")"
  rest=${text#*"$message"}
  [[ $rest != "$text" && $rest != *"$message"* ]] ||
    fail "the $1 did not refuse once with ${2@Q}: $(cat "$work/$1.log")"
}

# Fails unless everything is installed in root (DESTDIR and prefix) with the modes it must have,
# each directory there 0755, and the entries naming the program of prefix by its absolute path.
installed_in() {
  local root=$1 prefix=$2 file mode
  for file in $(installed_files); do
    [[ -f "$root/$file" ]] || fail "$root/$file was not installed"
    mode=$(stat -c %a "$root/$file")
    [[ $mode == 644 || ($file == bin/pavrin && $mode == 755) ]] || fail "$root/$file is $mode"
  done
  # A staging install (DESTDIR) is stock CMake's, whose directories follow the umask.
  local closed=""
  [[ $root != "$prefix" ]] || closed=$(find "$root" -type d ! -perm 755)
  [[ -z "$closed" ]] || fail "directories that are not 0755: $closed"
  local exec
  exec=$(grep '^Exec=' "$root/$(main_entry)")
  [[ $exec == "Exec=$prefix/bin/pavrin" || $exec == 'Exec="/'* ]] || fail "the entry in $root runs $exec"
}

# round_trip <prefix below home>: an install, an update over it, and one uninstall, which reads
# the record whole even where its last line has lost its newline; below prefixes of every kind
# of name.
round_trip() {
  local prefix="$home/$1"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  truncate -s -1 "$prefix/share/pavrin/install.record"
  uninstall "$prefix"
}
case_round_trip() { round_trip .local; }
case_round_trip_new_dir() { round_trip new/.local; }
case_round_trip_brackets() { round_trip "ann[work]/.local"; }
case_round_trip_utf8() { round_trip "józef/.local"; }
case_round_trip_shell() { round_trip "it's \"quoted\" \$HOME & * ? (1)/.local"; }

# A prefix and a build tree whose paths hold the characters that a glob reads as patterns. The
# tree's uninstall target removes an install that failed part-way (at a read-only directory); and
# where a file of the user's is in a directory that the install created, it leaves that directory,
# names it and succeeds.
case_glob_paths() {
  can_make_unwritable || skip "it needs a mount namespace as root, and none can be made"
  local own="$work/tr[e]e *?" prefix="$home/a]b[cd]e*?/.local"
  fresh_build "$source_dir" "$own"
  mkdir -p "$prefix/share/metainfo"
  ! (umask 077 && unwritable "$prefix/share/metainfo" cmake --install "$own" --prefix "$prefix") \
    >"$work/install.log" 2>&1 || fail "the install into a read-only share/metainfo succeeded"
  uninstall_tree "$own"
  [[ ! -e "$prefix/bin" ]] || fail "the tree's uninstall did not find the failed install"
  rmdir "$prefix/share/metainfo" "$prefix/share" "$prefix" "$home/a]b[cd]e*?"
  install_into "$own" "$prefix"
  installed_in "$prefix" "$prefix"
  echo 'mine' >"$prefix/share/metainfo/mine.xml"
  uninstall_tree "$own"
  says uninstall "Leaving $prefix/share/metainfo: it holds what is not pavrin's"
  [[ ! -e "$prefix/bin" ]] || fail "the uninstall left $prefix/bin"
  rm "$prefix/share/metainfo/mine.xml"
  rmdir "$prefix/share/metainfo" "$prefix/share" "$prefix" "$home/a]b[cd]e*?"
}

# An entry of the user's, edited after the install or replaced by a link, is theirs: an update
# stops before writing anything and names it, and the uninstall leaves it, says so and succeeds;
# the rest goes. A directory that the user moved out of the prefix and linked to keeps what it
# holds. The user's change is then undone, so that the home is as it was.
case_edited() {
  local prefix="$home/.local" entry docs="$work/docs"
  entry="$prefix/$(main_entry)"
  install_into "$tree" "$prefix"
  echo 'NoDisplay=true' >>"$entry"
  ln -sf "$prefix/share/doc/pavrin/copyright" "$prefix/share/man/man1/pavrin.1.gz"
  local edited
  edited=$(snapshot "$prefix")
  WANT=1 install_into "$tree" "$prefix"
  refuses install "pavrin was not installed: these files were changed since an install wrote them, \
or no install wrote them; move them aside or remove them, and install again:
$entry
$prefix/share/man/man1/pavrin.1.gz"
  [[ $(snapshot "$prefix") == "$edited" ]] || fail "the refused update wrote to the prefix"
  mv "$prefix/share/doc/pavrin" "$docs"
  ln -s "$docs" "$prefix/share/doc/pavrin"
  uninstall "$prefix"
  says uninstall "Leaving $entry: it was changed after it was installed"
  [[ -L "$prefix/share/man/man1/pavrin.1.gz" ]] || fail "the uninstall removed the user's link"
  [[ $(tail -n 1 "$entry") == NoDisplay=true ]] || fail "the uninstall removed the edited entry"
  says uninstall "Leaving $prefix/share/doc/pavrin/copyright: a link leads its directory to $docs"
  [[ -f "$docs/copyright" && -f "$docs/changelog.gz" ]] || fail "the uninstall followed a link out of the prefix"
  rm "$entry" "$prefix/share/man/man1/pavrin.1.gz" "$prefix/share/doc/pavrin"
  rm -r "$docs"
  rmdir "$prefix/share/man/man1" "$prefix/share/man" "$prefix/share/doc"
}

# A staging install with DESTDIR, as a distribution makes it, beside a live install to the very
# prefix it stages: it has no record, writes nothing to the prefix, its entries name the final
# path, and the uninstall removes the live install alone. DESTDIR=/ is no staging: that install
# is live, and recorded.
case_destdir() {
  local prefix="$home/.local" stage="$work/stage"
  install_into "$tree" "$prefix" DESTDIR="$stage"
  installed_in "$stage$prefix" "$prefix"
  [[ ! -e "$prefix/bin/pavrin" && ! -e "$stage$prefix/share/pavrin" ]] ||
    fail "the staging install wrote to the prefix, or was recorded"
  install_into "$tree" "$prefix" DESTDIR=/
  [[ -f "$prefix/share/pavrin/install.record" ]] || fail "the install with DESTDIR=/ was not recorded"
  install_into "$tree" "$prefix" DESTDIR="$stage"
  local staged
  staged=$(snapshot "$stage")
  uninstall "$prefix"
  [[ $(snapshot "$stage") == "$staged" ]] || fail "the uninstall touched the staged tree"
  rm -rf "$stage"
}

# The prefix "/" is the root: below DESTDIR, bin/ and share/ go to its top, the entries run
# /bin/pavrin, and nothing lands in the current directory.
case_root_prefix() {
  local stage="$work/stage"
  (cd "$home" && DESTDIR="$stage" cmake --install "$tree" --prefix / >"$work/install.log" 2>&1) ||
    fail "the install to / failed: $(cat "$work/install.log")"
  installed_in "$stage" ""
  rm -rf "$stage"
}

# Prefixes that the install cannot carry exactly are refused before anything is created.
case_refused() {
  local name before cmake_list="a ';' or a '\\', which CMake does not carry as it stands"
  before=$(snapshot "$home")
  local refusals=(
    'notes;v2/.local' "'$home/notes;v2/.local': the path holds $cmake_list"
    'back\slash/.local' "'$home/back\\slash/.local': the path holds $cmake_list"
    '100%/.local' "'$home/100%/.local/bin/pavrin': the path holds a '%', which a desktop entry's \
Exec key carries only as '%%', a name that GLib then looks for and does not find"
    $'new\nline/.local' "'$home/new
line/.local/bin/pavrin': the path holds a control character, which a desktop entry's Exec key \
cannot carry"
  )
  for ((index = 0; index < ${#refusals[@]}; index += 2)); do
    name=${refusals[index]}
    WANT=1 install_into "$tree" "$home/$name"
    refuses install "pavrin cannot be installed to ${refusals[index + 1]}. Choose another prefix."
    [[ $(snapshot "$home") == "$before" ]] || fail "installing to ${name@Q} created files"
  done
}

# A prefix in which a link leads a directory that the install writes to out of the prefix (a
# ~/.local/share kept elsewhere) is refused before anything is written, naming the link's way
# out: the record holds paths inside its prefix alone, which is what keeps the uninstall inside it.
case_link_out_of_prefix() {
  local prefix="$home/.local" elsewhere="$work/elsewhere" before
  mkdir "$elsewhere"
  ln -s "$elsewhere" "$prefix/share/man"
  before=$(snapshot "$home"; snapshot "$elsewhere")
  WANT=1 install_into "$tree" "$prefix"
  refuses install "pavrin was not installed: a link in $prefix leads share/man/man1/pavrin.1.gz out \
of it, to $elsewhere/man1/pavrin.1.gz."
  [[ $(snapshot "$home"; snapshot "$elsewhere") == "$before" ]] || fail "the refused install wrote files"
  rm "$prefix/share/man"
  rmdir "$elsewhere"
}

# A relative prefix is resolved against the current directory; the entries name it absolutely.
case_relative() {
  local prefix absolute
  for prefix in "rel" "./dot/.local" "../$(basename "$home")/up"; do
    (cd "$home" && timeout 120 cmake --install "$tree" --prefix "$prefix" >/dev/null) ||
      fail "installing to the relative prefix $prefix failed"
    absolute=$(cd "$home" && realpath -ms "$prefix")
    installed_in "$absolute" "$absolute"
    uninstall "$absolute"
  done
}

# A prefix reached by two spellings (through a link to the directory above it), with a link
# inside it (share/man to a directory of the user's): an update by the other spelling keeps every
# file, and the uninstall removes each, through either.
case_alias() {
  mkdir "$home/real" "$home/real/.local" "$home/real/.local/man"
  ln -s real "$home/link"
  mkdir "$home/real/.local/share"
  ln -s ../man "$home/real/.local/share/man"
  install_into "$tree" "$home/real/.local"
  install_into "$tree" "$home/link/.local"
  installed_in "$home/real/.local" "$home/link/.local"
  [[ -f "$home/real/.local/man/man1/pavrin.1.gz" ]] || fail "the update removed the manual page"
  uninstall "$home/link/.local"
  [[ -z $(find "$home/real" ! -type d ! -type l) ]] || fail "the uninstall left: $(find "$home/real")"
  rm "$home/link" "$home/real/.local/share/man"
  rmdir "$home/real/.local/man" "$home/real/.local/share" "$home/real/.local" "$home/real"
}

# Two build trees, one for another host, install to one prefix one after the other: the second
# updates the first, so that only its host's entries are there, and its uninstall target
# uninstalls it all; run again, the target says that nothing is installed there.
case_two_trees() {
  local prefix="$home/.local" other="$work/other"
  fresh_build "$source_dir" "$other" -DPAVRIN_HOST=apps.acme-corp.test
  install_into "$tree" "$prefix"
  install_into "$other" "$prefix"
  local listed
  listed=$(cd "$prefix/share" && ls applications metainfo | tr '\n' ' ')
  [[ $listed == "applications: brave-apps.acme-corp.test__pavrin_app_-Default.desktop chrome-apps.acme-corp.test__pavrin_app_-Default.desktop mine.desktop msedge-apps.acme-corp.test__pavrin_app_-Default.desktop  metainfo: test.acme_corp.apps.pavrin.metainfo.xml " ]] ||
    fail "after the update: $listed"
  uninstall_tree "$other"
  [[ ! -e "$prefix/bin/pavrin" ]] || fail "the second tree's uninstall left the first's install"
  uninstall_tree "$other"
  says uninstall "Nothing to uninstall: pavrin is not installed in $prefix/,"
}

# part_of <command>...: runs an install of part of pavrin over a whole one, which changes nothing,
# fails, and says why in one line.
part_of() {
  local prefix="$home/.local" status=0 whole
  whole=$(snapshot "$home")
  (umask 077 && "$@") >"$work/install.log" 2>&1 || status=$?
  [[ $status != 0 ]] || fail "the install of part succeeded: $(cat "$work/install.log")"
  [[ $(grep -c 'pavrin was not installed: this install of part of it' "$work/install.log") == 1 ]] ||
    fail "the install of part did not say so: $(cat "$work/install.log")"
  [[ $(snapshot "$home") == "$whole" ]] || fail "the install of part changed the prefix"
}

# With a multi-config generator, an install of a configuration that was not built (a typo) is one
# of part.
case_mistyped_config() {
  local own="$work/multi" prefix="$home/.local"
  rm -rf "$own"
  cmake -S "$source_dir" -B "$own" -G "Ninja Multi-Config" -DBUILD_TESTING=OFF \
    ${PAVRIN_TOOLCHAIN_FILE:+"-DCMAKE_TOOLCHAIN_FILE=$PAVRIN_TOOLCHAIN_FILE"} >/dev/null
  cmake --build "$own" --config Release >/dev/null
  (umask 077 && cmake --install "$own" --config Release --prefix "$prefix") >"$work/install.log" 2>&1 ||
    fail "the install failed: $(cat "$work/install.log")"
  part_of cmake --install "$own" --config Relase --prefix "$prefix"
  uninstall "$prefix"
}

# An install of a component (there is none but the whole) is one of part.
case_part_installs() {
  local prefix="$home/.local"
  install_into "$tree" "$prefix"
  part_of cmake --install "$tree" --component nosuch --prefix "$prefix"
  uninstall "$prefix"
}

# killed <path> <command>...: runs command, killing it as it opens path.
killed() {
  local path=$1 status=0
  shift
  strace -f -o /dev/null -P "$path" -e trace=open,openat -e inject=open,openat:signal=KILL "$@" \
    >/dev/null 2>&1 || status=$?
  [[ $status == 137 ]] || fail "the command was not killed at $path, it ended with $status"
}

# An install killed as it puts the metainfo in place leaves nothing outside the build tree and is
# finished by the next one, which no file of its own stops; an uninstall killed as it reads the
# metainfo is finished by the next one. To a prefix none of whose directories is there, an install
# killed as it writes its first record (made beside the directories' place, and moved in with
# them), or its record in place, leaves no directory that the next install and its uninstall do
# not remove.
case_interrupted() {
  strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
  local fresh="$home/new/.local" record
  for record in "$home/.new.pavrin-new/.local/share/pavrin" "$fresh/share/pavrin"; do
    killed "$record/install.record.new" cmake --install "$tree" --prefix "$fresh"
    install_into "$tree" "$fresh"
    uninstall "$fresh"
    [[ ! -e "$home/new" && ! -e "$home/.new.pavrin-new" ]] ||
      fail "killed at $record, the install left: $(find "$home/new" "$home/.new.pavrin-new")"
  done
  local prefix="$home/.local" metainfo tmp="$work/tmp" stage
  metainfo="$prefix/$(grep metainfo "$tree/installed-files.txt")"
  # The stage of this prefix; other rows stage their own beside it at the same time.
  stage="$tree/install-stage-$(printf %s "$prefix" | sha256sum | cut -c1-16)"
  mkdir "$tmp"
  killed "$(dirname "$metainfo")/.$(basename "$metainfo").pavrin-new" \
    env TMPDIR="$tmp" cmake --install "$tree" --prefix "$prefix"
  [[ -x "$prefix/bin/pavrin" ]] || fail "the install was killed before it moved anything in"
  [[ -z $(ls -A "$tmp") && -d "$stage" ]] || fail "the killed install staged outside the tree: $(ls -A "$tmp")"
  rmdir "$tmp"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  [[ ! -e "$stage" ]] || fail "the install left its stage in the tree"
  killed "$metainfo" cmake -P "$prefix/share/pavrin/uninstall.cmake"
  [[ ! -e "$prefix/bin/pavrin" && -f "$metainfo" ]] || fail "the uninstall was not killed part-way"
  uninstall "$prefix"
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
# it, fails and keeps it on the record; once it may, a second uninstall removes the rest.
case_no_permission() {
  can_make_unwritable || skip "it needs a mount namespace as root, and none can be made"
  local prefix="$home/.local"
  install_into "$tree" "$prefix"
  ! unwritable "$prefix/share/applications" cmake -P "$prefix/share/pavrin/uninstall.cmake" \
    >"$work/uninstall.log" 2>&1 || fail "the uninstall without permission succeeded"
  says uninstall "Cannot remove $prefix/share/applications/chrome-"
  [[ -f "$prefix/$(main_entry)" ]] || fail "the entry is gone"
  [[ ! -e "$prefix/bin/pavrin" ]] || fail "the uninstall did not remove what it could"
  uninstall "$prefix"
}

# An install that fails part-way, at a file, is finished by the next one, which no file of its own
# stops, and the uninstall removes it whole; one that fails at a directory that it may not create
# leaves the prefix as it was.
case_failed_part_way() {
  can_make_unwritable || skip "it needs a mount namespace as root, and none can be made"
  local prefix="$home/.local"
  ! (umask 077 && unwritable "$prefix/share/applications" cmake --install "$tree" --prefix "$prefix") \
    >"$work/install.log" 2>&1 || fail "the install into a read-only share/applications succeeded"
  says install "Cannot install $prefix/share/applications/"
  [[ -x "$prefix/bin/pavrin" ]] || fail "the install did not get as far as bin/pavrin"
  install_into "$tree" "$prefix"
  uninstall "$prefix"
  mkdir "$prefix/share/doc"
  local before
  before=$(snapshot "$home")
  ! (umask 077 && unwritable "$prefix/share/doc" cmake --install "$tree" --prefix "$prefix") \
    >"$work/install.log" 2>&1 || fail "the install into a read-only share/doc succeeded"
  says install "Cannot create the directory $prefix/share/doc/pavrin"
  [[ $(snapshot "$home") == "$before" ]] || fail "the failed install left: $(diff <(echo "$before") <(snapshot "$home"))"
  rmdir "$prefix/share/doc"
}

# What full_disk does inside a mount namespace of its own, with prefix on a file system that
# holds the record and the program but not all the rest.
system_full_disk() {
  local prefix="$home/.local/share/small"
  mkdir "$prefix"
  mount -t tmpfs -o size=40k,mode=0755 tmpfs "$prefix"
  ! (umask 077 && cmake --install "$tree" --prefix "$prefix") >"$work/install.log" 2>&1 ||
    fail "the install to a full disk succeeded"
  says install "Cannot install $prefix/"
  mount -o remount,size=1m "$prefix"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  uninstall "$prefix"
  [[ -z $(ls -A "$prefix") ]] || fail "the uninstall left: $(ls -A "$prefix")"
  umount "$prefix"
  rmdir "$prefix"
}

# An install that fails part-way as the disk fills is finished by the next one, once there is
# room, and the uninstall after it leaves nothing.
case_full_disk() {
  [[ $EUID == 0 ]] || skip "it needs root, for a small file system in a mount namespace"
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
  unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$work" "$tree" system_full_disk
}

# with_line <line> <record>: adds line to record before its last line; the record keeps its owner.
with_line() {
  local text
  text=$(head -n -1 "$2" && echo "$1" && tail -n 1 "$2")
  echo "$text" >"$2"
}

# A record that the uninstall cannot read whole, or that names a file outside its prefix, removes
# nothing: the uninstall fails and says so. The whole record then uninstalls.
case_damaged_record() {
  local prefix="$home/.local" record outside="$work/outside" before damage
  record="$prefix/share/pavrin/install.record"
  install_into "$tree" "$prefix"
  echo 'not pavrin' >"$outside"
  cp -p "$record" "$work/record"
  before=$(snapshot "$home")
  local unframed="cannot be read whole: it does not start and end as one does"
  local damages=(
    "truncate -s 0" "$unframed"
    "truncate -s -20" "$unframed"
    "with_line 'file $(sha256sum "$outside" | cut -d' ' -f1) $outside'"
    "names $outside, which is not inside $prefix"
    "with_line 'dir $home' \"\$record\"; with_line 'file $(sha256sum "$outside" | cut -d' ' -f1) $outside'"
    "names $outside, which is not inside $prefix"
    "with_line 'file $(sha256sum "$prefix/bin/pavrin" | cut -d' ' -f1) $prefix/bin/../bin/pavrin'"
    "names $prefix/bin/../bin/pavrin, which is not inside $prefix"
  )
  for ((index = 0; index < ${#damages[@]}; index += 2)); do
    damage=${damages[index]}
    cp "$work/record" "$record"
    eval "$damage \"\$record\""
    ! cmake -P "$prefix/share/pavrin/uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
      fail "the uninstall of a record damaged by ${damage@Q} succeeded"
    refuses uninstall "Nothing was changed: the install record $record ${damages[index + 1]}."
    cp -p "$work/record" "$record"
    [[ $(snapshot "$home") == "$before" && -f "$outside" ]] ||
      fail "the uninstall of a record damaged by ${damage@Q} removed files"
  done
  uninstall "$prefix"
  rm "$outside" "$work/record"
}

# A record without a version line, as installs wrote it before the line was added, is of
# version 1: an update reads it and the uninstall removes what it records. A record of a version
# that this pavrin does not know is refused, by the update and the uninstall, in one line naming
# the version and the record, and nothing is changed.
case_record_versions() {
  local prefix="$home/.local" record before
  record="$prefix/share/pavrin/install.record"
  install_into "$tree" "$prefix"
  sed -i '/^version 1$/d' "$record"
  install_into "$tree" "$prefix"
  installed_in "$prefix" "$prefix"
  sed -i '/^version 1$/d' "$record"
  uninstall "$prefix"
  install_into "$tree" "$prefix"
  sed -i 's/^version 1$/version 2/' "$record"
  before=$(snapshot "$home")
  WANT=1 install_into "$tree" "$prefix"
  ! cmake -P "$prefix/share/pavrin/uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
    fail "the uninstall of a record of version 2 succeeded"
  local log
  for log in install uninstall; do
    refuses "$log" "Nothing was changed: the install record $record is of version 2, which this \
pavrin cannot read; uninstall with the pavrin that wrote it."
  done
  [[ $(snapshot "$home") == "$before" ]] || fail "a record of version 2 was acted on"
  sed -i 's/^version 2$/version 1/' "$record"
  uninstall "$prefix"
}

# A record is acted on by its owner alone. The tree belongs to a user; root installs from it,
# under umask 077, to a system prefix, and the user then installs from it to the user's own. The
# user cannot uninstall root's install; root cannot install to the user's prefix nor uninstall
# from it, by its script or the tree's, even once the user has put root's file on the record:
# each stops, naming the owner, and changes nothing. The user's uninstall target uninstalls the
# user's install, root's script root's, and root leaves no directory in the user's tree.
case_other_users_records() {
  [[ $EUID == 0 ]] || skip "it needs root, to install as root and as another user"
  local user=nobody
  as_user() {
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups env HOME="$own" TMPDIR="$own" "$@"
  }
  local own="$work/own" theirs="$home/user-home/.local"
  # Root of a user namespace that maps no other user (unshare -r, a rootless container) can
  # neither drop to the user nor give it a file.
  as_user true 2>/dev/null || skip "setpriv cannot drop to $user: no such user is mapped here"
  mkdir "$own" "$home/user-home"
  chown "$user" "$own" "$home/user-home" 2>/dev/null ||
    skip "root cannot give $user a directory here (chown)"
  as_user test -r "$source_dir/CMakeLists.txt" -a -w "$own" ||
    skip "$user cannot reach the source or $own"
  as_user cmake -S "$source_dir" -B "$own/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  as_user cmake --build "$own/build" >/dev/null
  install_into "$own/build" "$home/system"
  as_user cmake --install "$own/build" --prefix "$theirs" >/dev/null ||
    fail "the user's own install after root's failed"
  ! as_user cmake -P "$home/system/share/pavrin/uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
    fail "the user uninstalled root's install"
  refuses uninstall "Nothing was changed: the install record $home/system/share/pavrin/install.record \
belongs to the user root (0), and only that user may install to its prefix or uninstall from it."

  echo 'root' >"$work/roots"
  local record="$theirs/share/pavrin/install.record" before
  cp "$record" "$work/record"
  with_line "file $(sha256sum "$work/roots" | cut -d' ' -f1) $work/roots" "$record"
  before=$(snapshot "$home")
  local refusal="Nothing was changed: the install record $record belongs to the user $user \
($(id -u "$user")), and only that user may install to its prefix or uninstall from it."
  for script in "$theirs/share/pavrin/uninstall.cmake" "$own/build/uninstall.cmake"; do
    ! cmake -P "$script" >"$work/uninstall.log" 2>&1 || fail "root acted on the user's record by $script"
    refuses uninstall "$refusal"
  done
  WANT=1 install_into "$own/build" "$theirs"
  refuses install "$refusal"
  [[ $(snapshot "$home") == "$before" && -f "$work/roots" ]] ||
    fail "root changed the user's install or removed its own file"

  cat "$work/record" >"$record"
  as_user cmake --build "$own/build" --target uninstall >"$work/uninstall.log" 2>&1 ||
    fail "the user's uninstall failed: $(cat "$work/uninstall.log")"
  [[ ! -e "$theirs" ]] || fail "the user's uninstall left the user's install"
  uninstall "$home/system"
  local foreign
  foreign=$(find "$own/build" -type d ! -user "$user")
  [[ -z "$foreign" ]] || fail "root left directories in the user's tree: $foreign"
  as_user rm -rf "$own/build" || fail "the user cannot remove the tree"
  rm "$work/roots" "$work/record"
  rmdir "$own" "$home/user-home"
}

# A checkout saved as "pavrin (1)" beside another, with quotes and UTF-8 in its path, builds,
# installs and is uninstalled.
case_checkout_path() {
  local checkout="$work/it's pavrin (1) ünï"
  mkdir -p "$checkout"
  (cd "$source_dir" && cp -r CMakeLists.txt CMakePresets.json LICENSE bench cmake data desktop packaging po tests \
    "$checkout/")
  local odd_tree="$checkout/build (2)"
  fresh_build "$checkout" "$odd_tree"
  install_into "$odd_tree" "$home/.local"
  installed_in "$home/.local" "$home/.local"
  uninstall_tree "$odd_tree"
  rm -rf "$checkout"
}

# in_system <command>...: runs command as root in a mount namespace of its own in which /usr and
# dpkg's database are overlays on tmpfs, so that what dpkg and an install to /usr do there leaves
# the machine as it was; skips where the machine refuses any of it. With NEW_DIRECTORIES set, the
# command's dpkg unpacks directories that /usr lacks: dpkg makes each under a name of its own and
# renames it into place, which an overlay that root of a user namespace mounts refuses (EXDEV, as
# it may not record the rename), so the probe tries that too.
in_system() {
  local layers="$work/layers"
  mkdir -p "$layers"
  local mounts='mount -t tmpfs tmpfs "$1" &&
    for dir in /usr /var/lib/dpkg; do
      name=${dir//\//_}
      mkdir "$1/$name.upper" "$1/$name.work" &&
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$1/$name.upper,workdir=$1/$name.work" "$dir" ||
        exit 1
    done'
  unshare --mount --propagation private bash -c "$mounts" probe "$layers" 2>/dev/null ||
    skip "no mount namespace with overlays over /usr and /var/lib/dpkg can be made here"
  if [[ -v NEW_DIRECTORIES ]]; then
    local renames='mkdir /usr/share/pavrin-probe.new &&
      perl -e "rename(\$ARGV[0], \$ARGV[1]) or exit 1" /usr/share/pavrin-probe.new /usr/share/pavrin-probe'
    unshare --mount --propagation private bash -c "$mounts && $renames" probe "$layers" 2>/dev/null ||
      skip "the overlay over /usr refuses to rename a directory, as dpkg does to unpack one"
  fi
  unshare --mount --propagation private bash -c "$mounts"' && shift && "$@"' system "$layers" "$@"
}

# The .deb of the shared tree, made once for the package rows, which run in_system; sets deb to
# it. Where in_system needs what the machine lacks, the rows skip before making it.
make_deb() {
  [[ $EUID == 0 ]] || skip "it needs root, for a mount namespace with /usr and dpkg's database as overlays"
  (cd "$tree" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(cat "$work/cpack.log")"
  deb=$(echo "$work/deb/"pavrin_*.deb)
}

# What a package row does inside the namespace: the order of the source install and the .deb's.
system_package_first() {
  dpkg --log=/dev/null --no-triggers -i "$deb" >/dev/null
  WANT=1 install_into "$tree" /usr
  refuses install "pavrin was not installed: /usr/bin/pavrin belongs to the package pavrin."
  [[ ! -e /usr/share/pavrin ]] || fail "the refused install wrote its record"
  [[ -z $(dpkg --verify pavrin) ]] || fail "the package's files changed: $(dpkg --verify pavrin)"
}
system_source_first() {
  install_into "$tree" /usr
  dpkg --log=/dev/null --no-triggers -i "$deb" >/dev/null
  uninstall /usr
  says uninstall "Leaving /usr/bin/pavrin: the package pavrin owns it"
  [[ ! -e /usr/share/pavrin ]] || fail "the uninstall left its own files"
  [[ -z $(dpkg --verify pavrin) ]] || fail "the package's files changed: $(dpkg --verify pavrin)"
}

# With pavrin's .deb installed, an install to /usr stops before writing anything and names the
# package; the package's files are as dpkg installed them.
case_package_first() {
  make_deb
  NEW_DIRECTORIES=1 in_system bash "${BASH_SOURCE[0]}" "$work" "$tree" system_package_first "$deb"
}

# A source install to /usr, then the .deb, which takes its files over: the uninstall leaves every
# file that the package owns, says so, and removes only its own.
case_source_first() {
  make_deb
  in_system bash "${BASH_SOURCE[0]}" "$work" "$tree" system_source_first "$deb"
}

tree=$shared_tree
case $row in
build)
  fresh_build "$source_dir" "$tree"
  exit 0
  ;;
system_*)
  # Inside the namespace of a package row, with its work directory and .deb.
  home="$work/home"
  deb=${4:-}
  "$row"
  exit 0
  ;;
esac
declare -F "case_$row" >/dev/null || fail "no row is named $row"
[[ -f "$tree/uninstall.cmake" ]] || skip "the shared tree $tree is not built"
rm -rf "$work"
home="$work/home"
mkdir -p "$home"
user_files "$home"
before=$(snapshot "$home")
"case_$row"
after=$(snapshot "$home")
[[ $after == "$before" ]] || fail "the home differs from before: $(diff <(echo "$before") <(echo "$after"))"
echo "the home is as it was"
rm -rf "$work"
