# shellcheck shell=bash
# The software centre's check, sourced by check.sh: GNOME Software itself, through
# gnome-software-cmd, which runs the plugins of its window over PackageKit, in a Debian root of
# its own subscribed to the signed repository over loopback.

# software_centre <work dir> <root>: this build's pavrin and its subscription package, and the
# next version's, are published in turn with publish_repository.sh and served from 127.0.0.1 in a
# network namespace that has loopback alone. In a copy-on-write view of the root, with the
# system's apt configuration and pavrin's source alone, GNOME Software refreshes, finds Pavrin
# before it is installed with the 128-pixel icon of its details page and its description as
# prose, installs it, lists the next release with the changelog's words and prepares it as its
# offline update, which PackageKit applies as at the next boot, and removes it, leaving the
# subscription.
check_software_centre() {
  local work=$1 root=$2 version=$PAVRIN_VERSION next
  appstreamcli compose --version >/dev/null 2>&1 ||
    skip "appstreamcli compose is not installed (Debian package appstream-compose)"
  [[ -x $root/usr/libexec/gnome-software-cmd && -x $root/usr/libexec/packagekitd ]] ||
    skip "there is no Debian root with GNOME Software at $root (tools/roots.sh bookworm-software makes one)"
  [[ $(id -u) == 0 ]] || skip "GNOME Software in the Debian root needs root, for chroot and mount"
  need_root_view "$root"
  unshare --net true 2>/dev/null || skip "no network namespace can be made here"
  local deb
  deb=$(only_file "$PAVRIN_PACKAGES" "pavrin_${version}_*.deb")
  rm -rf "$work"
  mkdir -p "$work/this"
  cp "$deb" "$work/this/"
  scratch_gnupg
  local key
  key=$(make_key publisher)
  gpg --batch --export --armor "$key" >"$work/public.asc"
  next=$(next_version "$version")
  # The server listens in a network namespace of its own, where every port is free.
  local url=http://127.0.0.1:8080/
  subscription_packages "$PAVRIN_SOURCE_DIR" "$work/this-build" "-DPAVRIN_REPOSITORY_URL=$url" \
    "-DPAVRIN_REPOSITORY_KEY=$work/public.asc"
  next_release "$PAVRIN_SOURCE_DIR" "$work/next-source" "$next" "$PAVRIN_RELEASE_EPOCH"
  cmake -S "$work/next-source" -B "$work/next" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    "-DPAVRIN_REPOSITORY_URL=$url" "-DPAVRIN_REPOSITORY_KEY=$work/public.asc" >/dev/null
  cmake --build "$work/next" --target packages >/dev/null
  local publish=(env "PAVRIN_SIGNING_KEY=$key" bash
    "$(dirname "$self")/../../cmake/scripts/publish_repository.sh" "$work/tree")
  "${publish[@]}" "$work/this" "$work/this-build/subscription-packages"
  unshare --mount --pid --net --fork --propagation private bash "$self" software_centre_view "$work" \
    "$root" "$version" "$next" "${publish[@]}" "$work/next/packages" "$work/next/subscription-packages"
}

# software_centre_view <work> <root> <version> <next> <command>...: the view of
# check_software_centre, run in namespaces of its own, whose processes (the HTTP server, the
# buses, PackageKit, Xvfb) end with it; the command publishes the next release.
check_software_centre_view() {
  local work=$1 root=$2 version=$3 next=$4 publish_next=("${@:5}") view tree=$1/tree
  ip link set lo up
  # PackageKit and GLib take a system without a default route for one that is offline, and
  # refresh nothing, and apt resolves no address where no interface but loopback has one: one end
  # of a virtual link, whose other end in the same namespace forwards nothing, gets an address of
  # the documentation's range and the default route, which leads nowhere.
  ip link add pavrin0 type veth peer name pavrin1
  ip link set pavrin0 up
  ip link set pavrin1 up
  ip address add 192.0.2.1/24 dev pavrin0
  ip route add default dev pavrin0
  python3 -u -m http.server --bind 127.0.0.1 --directory "$tree" 8080 >"$work/server.log" 2>&1 &
  served_port "$work/server.log" >/dev/null
  view=$(mktemp -d "$work/view-XXXXXX")
  mkdir "$view/upper" "$view/work" "$view/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$view/upper,workdir=$view/work" "$view/merged"
  mount -t proc proc "$view/merged/proc"
  mount -t tmpfs tmpfs "$view/merged/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$view/merged/run"
  mount --rbind /dev "$view/merged/dev"
  # Names resolve nowhere, at once: GNOME Software asks for its reviews' server.
  echo 'nameserver 127.0.0.1' >"$view/merged/etc/resolv.conf"
  find "$view/merged/etc/apt" -maxdepth 2 -type f \( -name sources.list -o -path '*/sources.list.d/*' \) \
    -delete
  cp "$(only_file "$tree/deb/pool/main" "pavrin-apt-source_${version}_all.deb")" "$view/merged/tmp/"
  in_view() {
    chroot "$view/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
      XDG_RUNTIME_DIR=/run/user/0 DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus \
      GSETTINGS_BACKEND=memory DEBIAN_FRONTEND=noninteractive "$@"
  }
  # gs <output> <argument>...: runs gnome-software-cmd, its results and log in <work>/<output>.log.
  gs() {
    local log=$work/$1.log
    shift
    in_view /usr/libexec/gnome-software-cmd "$@" >"$log" 2>&1 || fail "gnome-software-cmd $*: $(<"$log")"
    ! grep -q '^Failed' "$log" || fail "gnome-software-cmd $*: $(grep '^Failed' "$log")"
  }
  installed() {
    in_view dpkg-query --show --showformat '${Version}' "$1" 2>/dev/null || true
  }

  in_view dpkg --install "/tmp/pavrin-apt-source_${version}_all.deb" >/dev/null
  mkdir -p "$view/merged/run/dbus" "$view/merged/run/user/0"
  in_view dbus-uuidgen --ensure
  in_view dbus-daemon --system --fork
  in_view dbus-daemon --session --fork --address=unix:path=/run/user/0/bus
  in_view Xvfb :0 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  for _ in $(seq 100); do
    [[ -S $view/merged/tmp/.X11-unix/X0 ]] && break
    sleep 0.1
  done

  gs refresh --cache-age=1 refresh
  [[ $(in_view apt-get indextargets --format '$(IDENTIFIER)' | sort -u | tr '\n' ' ') == \
    "DEP-11 DEP-11-icons DEP-11-icons-large DEP-11-icons-small Packages " ]] ||
    fail "apt fetches: $(in_view apt-get indextargets --format '$(IDENTIFIER) $(URI)')"
  page_shows "$version"
  gs install action install "$id"
  [[ $(installed pavrin) == "$version" ]] || fail "GNOME Software installed pavrin '$(installed pavrin)'"
  echo "GNOME Software installed pavrin $version"

  a_second_later
  "${publish_next[@]}" >/dev/null
  gs refresh-next --cache-age=1 refresh
  update_listed "$next"
  gs download action download "$id"
  offline_update_applied "$next"

  gs remove action remove "$id"
  [[ -z $(installed pavrin) ]] || fail "GNOME Software left pavrin $(installed pavrin) installed"
  [[ $(installed pavrin-apt-source) == "$next" ]] || fail "removing pavrin removed the subscription"
  echo "GNOME Software removed pavrin; the subscription stays"
  ! grep -E '" 404 ' "$work/server.log" || fail "a client asked for a file that the repository names but lacks"
}

# Fails unless GNOME Software's search finds Pavrin, not installed, of version, with the icon of
# its details page (128 pixels) in apt's cache, its summary, licence, and a description with no
# run of blanks; sets id.
page_shows() {
  local version=$1 results icon description
  gs search --show-results --refine-flags=icon,description,license,version,setup-action,origin search Pavrin
  results=$(sed -n '/^GsApp:/,$p' "$work/search.log")
  grep -E '^(state|id|name|icon|version|summary|description|license):' <<<"$results"
  id=$(sed -n 's/^id: *//p' <<<"$results")
  [[ $id == "$PAVRIN_COMPONENT_ID" ]] && grep -qx 'state: *available' <<<"$results" &&
    grep -qx 'name: *Pavrin' <<<"$results" && grep -qx "version: *$version" <<<"$results" &&
    grep -qx 'license: *MIT' <<<"$results" || fail "GNOME Software's search finds: $results"
  icon=$(sed -n 's|^icon: *\(/.*/128x128/.*\.png\)$|\1|p' <<<"$results")
  # A PNG's width and height, after its signature and the header chunk's length and type.
  [[ -n $icon && -f $view/merged$icon &&
    $(od -An -tu1 -j16 -N8 "$view/merged$icon" | tr -s ' ') == " 0 0 0 128 0 0 0 128" ]] ||
    fail "the details page has no 128-pixel icon: $(grep '^icon:' <<<"$results"), apt holds:" \
      "$(find "$view/merged/var/lib/swcatalog/icons" -name '*.png')"
  # The description's text, up to the next field, which is aligned with blanks.
  description=$(awk '/^description:/ { sub(/^description: */, ""); shown = 1; print; next }
    shown && /^[^ ]+: / { exit } shown' <<<"$results")
  [[ -n $description ]] && ! grep -qE '^ |  | $' <<<"$description" ||
    fail "the description holds runs of blanks: $description"
  echo "GNOME Software finds Pavrin $version before it is installed, with its 128-pixel icon and prose"
}

# Fails unless GNOME Software lists pavrin's update from the installed version to next, with the
# words of next's changelog entry.
update_listed() {
  local next=$1 results
  gs updates --show-results --refine-flags=update-details,version updates
  # The one result of pavrin's component, from its GsApp line to the next.
  results=$(awk -v id="$PAVRIN_COMPONENT_ID" '/^GsApp:/ { if (found) exit; block = "" }
    { block = block $0 "\n" } $0 ~ "^id: *" id "$" { found = 1 } END { if (found) printf "%s", block }' \
    "$work/updates.log")
  grep -E '^(state|version|update-version|update-details-markup):' <<<"$results"
  grep -qx 'state: *updatable' <<<"$results" && grep -qx "update-version: *$next" <<<"$results" &&
    grep -q '^update-details-markup: .*A later release\.' <<<"$results" ||
    fail "GNOME Software lists the updates: $(<"$work/updates.log")"
  echo "GNOME Software lists pavrin $next as the update, with its changelog's words"
}

# Fails unless the update that GNOME Software downloaded is PackageKit's prepared offline update,
# which the next boot applies (pk-offline-update, which ends by asking for a reboot that no system
# here gives), bringing pavrin to next. The restart button has PackageKit's Offline.Trigger write
# the trigger, its action and the link /system-update; on a busy machine PackageKit in the view has
# kept denying, for over a minute, an update that it had prepared itself, so the check writes the
# trigger as Trigger does, and what it proves is GNOME Software's download and its application.
offline_update_applied() {
  local next=$1 prepared=$view/merged/var/lib/PackageKit/prepared-update
  [[ -f $prepared ]] || fail "GNOME Software's download prepared no update"
  grep -q "^prepared_ids=.*pavrin;$next;" "$prepared" || fail "the prepared update is: $(<"$prepared")"
  echo reboot >"$view/merged/var/lib/PackageKit/offline-update-action"
  ln -s /var/lib/PackageKit/prepared-update "$view/merged/system-update"
  in_view /usr/libexec/pk-offline-update >"$work/offline-update.log" 2>&1 || true
  [[ $(installed pavrin) == "$next" ]] ||
    fail "the offline update left pavrin $(installed pavrin): $(<"$work/offline-update.log")"
  [[ ! -e $view/merged/system-update ]] || fail "the offline update left /system-update behind"
  echo "GNOME Software's offline update brought pavrin $next"
}
