# shellcheck shell=bash
# The zypper side of the repository check, sourced by check.sh: zypper itself, in an rpm root of
# its own, subscribes to the repository served over loopback as README tells openSUSE's users,
# installs pavrin from it, refuses what the signatures do not vouch for, and updates.

# zypper_view <work> <publisher key> <other key> <version> <next>: zypper_side, run in a mount
# namespace of its own. Whatever its root, zypper keeps its cookies in /var/lib/YaST2, its log in
# /var/log and its temporary files in /var/tmp; here /var/lib is a copy-on-write view and the
# others are where ZYPP_LOGFILE and ZYPPTMPDIR say, so that nothing of it reaches the machine.
check_zypper_view() {
  local view=$check_scratch/var-lib
  mkdir -p "$view/upper" "$view/work"
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$view/upper,workdir=$view/work" /var/lib
  on_exit "umount /var/lib"
  export ZYPP_LOGFILE=$check_scratch/zypper.log ZYPPTMPDIR=$TMPDIR
  zypper_side "$@"
}

# zypper_side <work> <publisher key> <other key> <version> <next>: with the rpm side of the tree as
# it was published with version alone (<work>/rpm-of-this), zypper refuses pavrin-release until its
# key is trusted, and takes it once the key, extracted from it and checked by its fingerprint, is
# imported; lists the repository as checking the packages' and the metadata's signatures; asks,
# where it finds the key in the file that pavrin.repo names, with the publisher's fingerprint, once;
# finds pavrin and installs version. With the tree as it is, next published, a repomd.xml altered
# after signing, one signed by the other key, an unsigned pavrin inside metadata that the publisher
# signed, an altered pavrin and one signed by the other key are each refused, and nothing is
# upgraded; the tree as published upgrades pavrin and pavrin-release to next.
zypper_side() {
  local work=$1 key=$2 other=$3 version=$4 next=$5 root=$check_scratch/zypper-root tree=$1/tree/rpm
  local genuine=$check_scratch/zypper-genuine output from
  echo "=== zypper $(zypper --version | cut -d' ' -f2) in $root"
  mv "$tree" "$genuine"
  cp -a "$work/rpm-of-this" "$tree"
  from=$(wc -l <"$work/server.log")
  in_root() {
    zypper --root "$root" "$@"
  }
  # The installed version of the package, or nothing: rpm says on its output that none is.
  installed_rpm() {
    local installed
    if installed=$(rpm --root "$root" -q --queryformat '%{VERSION}' "$1" 2>/dev/null); then
      echo "$installed"
    fi
  }
  rpm --root "$root" --initdb
  system_provides "$root" "$tree/packages" "$version"

  zypper_subscribes "$work" "$key" "$version"
  key_asked_once "$work" "$key" "$version"
  output=$(in_root --non-interactive search pavrin)
  grep -qE '^ +\| pavrin +\| ' <<<"$output" || fail "zypper search pavrin finds: $output"
  output=$(in_root --non-interactive info pavrin)
  grep -qx "Version *: $version-1" <<<"$output" || fail "zypper info pavrin says: $output"
  in_root --non-interactive install pavrin 2>&1 | grep -v '^rpm: '
  [[ $(installed_rpm pavrin) == "$version" && -x $root/usr/bin/pavrin ]] ||
    fail "zypper installed pavrin $(installed_rpm pavrin), not $version"
  echo "zypper found pavrin and installed $version from the repository"

  rm -r "$tree"
  cp -a "$genuine" "$tree"
  local rpm=$tree/packages/pavrin-$next-1.x86_64.rpm
  sed -i 's/<revision>/<revision>1/' "$tree/repodata/repomd.xml"
  metadata_refused "a repomd.xml altered after signing" \
    "Signature verification failed for file 'repomd.xml' from repository 'pavrin'"
  cp "$genuine/repodata/repomd.xml" "$tree/repodata/repomd.xml"
  gpg --batch --yes --quiet --local-user "$other" --detach-sign --armor \
    --output "$tree/repodata/repomd.xml.asc" "$tree/repodata/repomd.xml"
  metadata_refused "a repomd.xml signed by another key" \
    "File 'repomd.xml' from repository 'pavrin' is signed with an unknown key '${other: -16}'"

  # The publisher's own metadata, which names the package as it was before rpmsign signed it: zypper
  # takes it only if it checks the packages' signatures besides the metadata's.
  cp "$(only_file "$work/next/packages" "pavrin-$next-1.x86_64.rpm")" "$rpm"
  createrepo_c --quiet --update "$tree"
  gpg --batch --yes --quiet --local-user "$key" --detach-sign --armor \
    --output "$tree/repodata/repomd.xml.asc" "$tree/repodata/repomd.xml"
  package_refused "an unsigned pavrin in signed metadata" "Signature verification failed \[6-File is unsigned\]"
  rm -r "$tree/repodata"
  cp -a "$genuine/repodata" "$tree/repodata"
  cp "$genuine/packages/pavrin-$next-1.x86_64.rpm" "$rpm"
  # One byte of the payload, near its end, where no header holds it.
  printf '\x55' | dd of="$rpm" bs=1 seek=$(($(stat -c %s "$rpm") - 64)) conv=notrunc status=none
  package_refused "a pavrin altered after signing" "Signature verification failed \[2-Signature does not verify\]"
  # The same package signed by another key, under the publisher's metadata.
  cp "$(only_file "$work/next/packages" "pavrin-$next-1.x86_64.rpm")" "$rpm"
  rpmsign --quiet --define "__gpg $(command -v gpg)" --define "_gpg_name $other" \
    --define "_gpg_sign_cmd_extra_args --batch" --addsign "$rpm" >/dev/null 2>&1
  package_refused "a pavrin replaced by one signed by another key" \
    "Signature verification failed \[4-Signatures public key is not available\]"

  cp "$genuine/packages/pavrin-$next-1.x86_64.rpm" "$rpm"
  in_root --non-interactive refresh --force >/dev/null
  in_root --non-interactive update 2>&1 | grep -v '^rpm: '
  [[ $(installed_rpm pavrin) == "$next" && $(installed_rpm pavrin-release) == "$next" ]] ||
    fail "zypper updated to pavrin $(installed_rpm pavrin), pavrin-release $(installed_rpm pavrin-release)"
  echo "zypper updated pavrin and pavrin-release to $next"
  # zypper looks for a media.1/media of a SUSE tree, and for repomd.xml.key where the signing key
  # is unknown: the repository publishes neither.
  output=$(tail -n "+$((from + 1))" "$work/server.log" | grep -E '" 404 ' |
    grep -vE '"GET /rpm/(media\.1/media|repodata/repomd\.xml\.key) ' || true)
  [[ -z $output ]] || fail "zypper asked for a file that the repository names but lacks: $output"
}

# system_provides <root> <package dir> <version>: installs in the root, with rpm as the system's
# own packages are, one that provides what pavrin of version requires (its C library's versions and
# the icon theme), so that zypper resolves and installs pavrin from the repository as on openSUSE,
# with no check turned off; the root holds no openSUSE, and zypper installs nothing else.
system_provides() {
  local root=$1 stub=$check_scratch/system provides
  provides=$(rpm -qp --requires "$(only_file "$2" "pavrin-$3-1.x86_64.rpm")" 2>/dev/null |
    grep -v '^rpmlib(' | sed 's/^/Provides: /')
  mkdir "$stub"
  cat >"$stub/system.spec" <<SPEC
Name: system
Version: 1
Release: 1
Summary: What the system provides
License: MIT
BuildArch: noarch
$provides
%description
The libraries and the icon theme that the system provides.
%files
SPEC
  rpmbuild --quiet -bb --define "_topdir $stub" "$stub/system.spec" >/dev/null
  rpm --root "$root" --install "$stub"/RPMS/noarch/system-1-1.noarch.rpm 2>&1 | grep -v '^rpm: ' || true
  [[ -n $(installed_rpm system) ]] || fail "the system's package is not installed in $root"
}

# zypper_subscribes <work> <key> <version>: zypper, asked to install pavrin-release before its key
# is trusted, stops at the signature, is answered "a" (abort) and installs nothing; the key that
# pavrin-release holds, extracted and checked by its fingerprint as README says, is imported with
# rpm, and zypper then installs it and refreshes the repository without a question, checking the
# packages' and the metadata's signatures.
zypper_subscribes() {
  local work=$1 key=$2 version=$3 release output status=0
  # As a user downloads it, from the repository's rpm/packages/, signed.
  release=$(only_file "$tree/packages" "pavrin-release-$version-1.noarch.rpm")
  output=$(answering 'Continue\? \[y/n/v/\.\.\.\? shows all options\] \(y\): $' y \
    'Abort, retry, ignore\? \[a/r/i\] \(a\): $' a -- zypper --root "$root" install "$release") || status=$?
  echo "$output"
  [[ $status != 0 ]] && grep -qF 'Signature verification failed [4-Signatures public key is not available]' <<<"$output" &&
    [[ -z $(installed_rpm pavrin-release) ]] || fail "zypper took pavrin-release without its key: $output"
  echo "zypper refused pavrin-release before its key was trusted, with status $status"

  local asc=$check_scratch/pavrin-key.asc
  rpm2cpio "$release" | cpio -i --quiet --to-stdout ./etc/pki/rpm-gpg/RPM-GPG-KEY-pavrin >"$asc"
  gpg --show-keys "$asc"
  [[ $(gpg --show-keys --with-colons "$asc" | awk -F: '/^fpr:/ { print $10; exit }') == "$key" ]] ||
    fail "the key in pavrin-release is not the publisher's"
  rpm --root "$root" --import "$asc"
  zypper --root "$root" --non-interactive install "$release" 2>&1 | grep -v '^rpm: '
  [[ $(installed_rpm pavrin-release) == "$version" ]] || fail "zypper did not install pavrin-release"
  output=$(zypper --root "$root" --non-interactive refresh 2>&1) || fail "zypper refresh failed: $output"
  ! grep -qi 'key' <<<"$output" || fail "zypper asked about the key that rpm imported: $output"
  output=$(zypper --root "$root" repos pavrin)
  grep -qx 'GPG Check *: (rp) Yes' <<<"$output" ||
    fail "zypper does not check both the packages' and the metadata's signatures: $output"
  echo "zypper installed pavrin-release once its key was imported, and checks: (rp)"
}

# key_asked_once <work> <key> <version>: in a root where pavrin-release is installed but its key
# is not trusted, as after the publisher's key is rotated, zypper finds the key in the file that
# pavrin.repo names, shows the publisher's fingerprint, is answered "a" (trust always), and asks no
# more. zypper reads a gpgkey file: address on the machine it runs on, not in its root (as dnf
# does), so the root's copy of pavrin.repo names the key by its path within the root.
key_asked_once() {
  local work=$1 key=$2 version=$3 asked=$check_scratch/zypper-asked output grouped
  rpm --root "$asked" --initdb
  rpm --root "$asked" --install --nosignature \
    "$(only_file "$work/this/subscription-packages" "pavrin-release-$version-1.noarch.rpm")" 2>&1 |
    grep -v '^rpm: ' || true
  sed -i "s|^gpgkey=file://|gpgkey=file://$asked|" "$asked/etc/zypp/repos.d/pavrin.repo"
  output=$(answering 'Do you want to reject the key, or trust always\? \[r/a/\?\] \(r\): $' a -- \
    zypper --root "$asked" refresh) || fail "zypper refresh, trusting the key, failed: $output"
  echo "$output"
  grouped=$(sed 's/\(........\)/\1 /g; s/ $//' <<<"$key")
  grep -qx "  Key Fingerprint: *$grouped" <<<"$output" || fail "zypper showed another key: $output"
  output=$(zypper --root "$asked" --non-interactive refresh --force 2>&1) ||
    fail "zypper refresh failed once the key was trusted: $output"
  ! grep -qi 'key' <<<"$output" || fail "zypper asked again: $output"
  echo "zypper asked once, with the publisher's fingerprint, and trusts the key"
}

# metadata_refused <what> <message>: fails unless zypper's refresh refuses the repository as it is
# now with a failure and the message, and an update after it leaves pavrin as it was.
metadata_refused() {
  local what=$1 message=$2 output status=0 before
  before=$(installed_rpm pavrin)
  output=$(in_root --non-interactive refresh --force 2>&1) || status=$?
  [[ $status != 0 ]] && grep -qF "$message" <<<"$output" || fail "zypper took $what: $output"
  in_root --non-interactive update >/dev/null 2>&1 || true
  [[ $(installed_rpm pavrin) == "$before" ]] || fail "zypper upgraded pavrin from $what"
  echo "zypper refused $what, with status $status: $message"
}

# package_refused <what> <pattern>: fails unless zypper, with the repository as it is now
# refreshed, fails to update pavrin with a message that matches pattern, and pavrin stays as it was.
package_refused() {
  local what=$1 pattern=$2 output status=0 before
  before=$(installed_rpm pavrin)
  in_root --non-interactive refresh --force >/dev/null
  output=$(in_root --non-interactive update pavrin 2>&1) || status=$?
  [[ $status != 0 ]] && grep -qE "$pattern" <<<"$output" || fail "zypper took $what: $output"
  [[ $(installed_rpm pavrin) == "$before" ]] || fail "zypper upgraded pavrin from $what"
  echo "zypper refused $what, with status $status: $(grep -E "$pattern" <<<"$output" | head -n 1)"
}

# answering <pattern> <answer>... -- <command>...: runs the command on a terminal of its own, as
# zypper reads its answers from one alone, and types each answer once its prompt, matched by the
# pattern at the end of what the command wrote, stands there; prints what the command wrote, without
# its terminal controls, and exits with its status. zypper drops what was typed before it asks, so
# an answer waits until the command has written nothing for a second. A command that waits two
# minutes at a prompt that is not expected is stopped.
answering() {
  python3 - "$@" <<'PYTHON'
import os, pty, re, select, signal, sys

split = sys.argv.index("--")
prompts = [(re.compile(sys.argv[i]), sys.argv[i + 1]) for i in range(1, split, 2)]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "dumb"
    os.execvp(sys.argv[split + 1], sys.argv[split + 1:])


def plain(data):
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data).decode(errors="replace").replace("\r\n", "\n")


written, asked, quiet = b"", 0, 0
while True:
    if not select.select([fd], [], [], 1)[0]:
        quiet += 1
        if prompts and prompts[0][0].search(plain(written[asked:])):
            os.write(fd, prompts.pop(0)[1].encode() + b"\n")
            asked, quiet = len(written), 0
        elif quiet == 120:
            os.kill(pid, signal.SIGTERM)
        continue
    quiet = 0
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    written += chunk
status = os.waitpid(pid, 0)[1]
sys.stdout.write(plain(written))
sys.exit(os.waitstatus_to_exitcode(status))
PYTHON
}
