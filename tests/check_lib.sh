# What the shell checks share: sourced by tests/desktop/check.sh, tests/package/lifecycle.sh,
# tests/repository/check.sh and, through tests/package/package_lib.sh, the package checks. A check
# runs with the facts of the build that it checks against (PAVRIN_FACTS, written by the configure
# step) and the tools that its declaration needs (PAVRIN_NEEDS, "<tool>=<Debian package>" each,
# from pavrin_add_check); a tool that is missing is named with its package, and the check exits 77,
# which CTest reports as skipped.

# The tools run in the C locale, whose messages and formats the checks read, with UTF-8 as its
# character set: under plain C, cpack's archiver cannot name a file below a non-ASCII path.
# What the tools keep for themselves (rpm's database, lintian's temporary files, enchant's and
# dconf's settings) goes to a scratch directory of the check's own, removed when it ends: nothing
# is left in the user's HOME or in /tmp, and a read-only HOME is no obstacle. The scratch
# directory's path holds no blank, as cpack's RPM generator stages below TMPDIR where the package
# directory's path has one.
export LC_ALL=C.UTF-8
scratch_base=${TMPDIR:-/tmp}
[[ $scratch_base != *" "* ]] || scratch_base=/tmp
check_scratch=$(mktemp -d "$scratch_base/pavrin-check-XXXXXX")
trap 'rm -rf "$check_scratch"' EXIT
export HOME=$check_scratch/home TMPDIR=$check_scratch/tmp
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
export XDG_STATE_HOME=$HOME/.local/state
mkdir "$HOME" "$TMPDIR"

skip() {
  echo "skipped: $*"
  exit 77
}

# Skips the check unless every tool that its declaration needs can be run: a program on PATH, or
# python3-gi, Debian's python3 with GLib's bindings.
need_declared() {
  local need tool package
  for need in ${PAVRIN_NEEDS:-}; do
    tool=${need%%=*} package=${need#*=}
    if [[ $tool == python3-gi ]]; then
      /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null && continue
    elif command -v "$tool" >/dev/null; then
      continue
    fi
    if [[ $package == *,* ]]; then
      skip "not installed: $tool (Debian packages ${package//,/ and })"
    fi
    skip "not installed: $tool (Debian package $package)"
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ -n ${PAVRIN_FACTS:-} ]] || fail "PAVRIN_FACTS names no facts file: run the check with ctest"
# shellcheck source=/dev/null
source "$PAVRIN_FACTS"
need_declared

# installed <pattern>: the path in PAVRIN_PREFIX of the one installed file that matches the
# extended regular expression.
installed() {
  local found
  found=$(grep -E -- "$1" "$PAVRIN_INSTALLED_FILES") && [[ $(wc -l <<<"$found") == 1 ]] ||
    fail "no single installed file matches $1: $found"
  echo "$PAVRIN_PREFIX/$found"
}

# only_file <dir> <pattern>: the path of the one file in dir whose name matches the glob pattern.
only_file() {
  local dir=$1 pattern=$2 found
  found=$(find "$dir" -maxdepth 1 -name "$pattern" -print)
  [[ -n "$found" && $(wc -l <<<"$found") -eq 1 ]] || fail "no single $pattern in $dir: $found"
  echo "$found"
}

# Skips unless a copy-on-write view of the Debian root at root can be made here, as the checks
# that install or build in one make it: an overlay over the root, with a /proc and a /tmp of its
# own, in a mount namespace of its own. Root may; root of a user namespace may mount the overlay
# but no /proc (it owns no PID namespace), and an ordinary user none of it.
need_root_view() {
  local root=$1 probe
  probe=$(mktemp -d "$check_scratch/view-probe-XXXXXX")
  mkdir "$probe/upper" "$probe/work" "$probe/merged"
  unshare --mount --propagation private bash -c '
    mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$1/merged" &&
      mount -t proc proc "$1/merged/proc" && mount -t tmpfs tmpfs "$1/merged/tmp"' \
    view "$probe" "$root" 2>/dev/null ||
    skip "no copy-on-write view of $root with a /proc of its own can be made here (an overlay and a" \
      "/proc in a mount namespace, which need root, not root of a user namespace)"
  rm -rf "$probe"
}

# Configures and builds source afresh in dir with the options given, for a package or an install.
fresh_build() {
  local source=$1 dir=$2
  shift 2
  rm -rf "$dir"
  # A cross build's checks build for its target as well.
  cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    ${PAVRIN_TOOLCHAIN_FILE:+"-DCMAKE_TOOLCHAIN_FILE=$PAVRIN_TOOLCHAIN_FILE"} "$@" >/dev/null
  cmake --build "$dir" >/dev/null
}

# copy_source <source dir> <dir>: copies the source to dir: in a git clone the files that git
# tracks; elsewhere, as in an unpacked tarball, every file but those of git and of build trees,
# the directories that hold a CMakeCache.txt, whatever their names and wherever they lie. A build
# tree inside the source, which dir may be in, is never copied into itself.
copy_source() {
  local source=$1 dir=$2 toplevel
  mkdir -p "$dir"
  if toplevel=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) && [[ $toplevel -ef $source ]]; then
    git -C "$source" ls-files -z
  else
    (cd "$source" && find . -mindepth 1 \( -name .git -o -type d -exec test -e '{}/CMakeCache.txt' \; \) \
      -prune -o ! -type d -printf '%P\0')
  fi | tar -C "$source" --null --no-recursion --files-from=- -cf - | tar -C "$dir" -xf -
}

# run_check <check> <args>: runs the function check_<check> with args.
run_check() {
  local check=${1:?usage: check.sh <check> <args>}
  shift
  "check_$check" "$@"
}
