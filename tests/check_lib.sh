# What the shell checks share: sourced by tests/desktop/check.sh and tests/package/check.sh.
# A check whose tool is missing says which one and exits 77, which CTest reports as skipped.

skip() {
  echo "skipped: $*"
  exit 77
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run_check <check> <args>: runs the function check_<check> with args.
run_check() {
  local check=${1:?usage: check.sh <check> <args>}
  shift
  "check_$check" "$@"
}
