#!/bin/sh
# One desktop session inside the Debian root, run by the unprivileged user under its own session
# bus:
#   session.sh wayland|xwayland|x11 <probe> <launcher url> [started|launched|launched-running]
# It starts KWin (kwin_wayland on its virtual backend, or kwin_x11 on Xvfb), then pavrin from the
# search path, then a plain window of the same browser process, and then the task-manager probe,
# whose JSON it prints; pavrin and its browser end with the session, which runs in a process
# namespace of its own. HOME, XDG_RUNTIME_DIR and the search path come from the caller.
# "launched" has the probe start pavrin through the pinned launcher, as Plasma's task manager
# does, before the plain window; "launched-running" after it, with the browser running.
set -eu

kind=$1 probe=$2 launcher=$3 how=${4:-started}

# Runs the command that follows every tenth of a second until it succeeds, at most $1 times.
wait_until() {
  limit=$1
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -le "$limit" ] || return 1
    sleep 0.1
  done
}

kwin_answers() {
  dbus-send --session --print-reply --dest=org.kde.KWin /KWin \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}

browser_listens() {
  wait_until 300 test -S "$HOME/profile/SingletonSocket" ||
    { echo "session.sh: the browser did not start" >&2; return 1; }
}

# pavrin and a plain window of one browser process, and the probe's report. The plain window is
# opened once the browser listens for other invocations of itself: a second browser process
# would have windows of its own. Whatever is left running ends with the session's namespace.
windows_and_report() {
  case $how in
  started)
    setsid pavrin </dev/null >"$HOME/pavrin.log" 2>&1 &
    browser_listens
    google-chrome about:blank </dev/null >"$HOME/plain.log" 2>&1
    "$probe" "$launcher" 2 60
    ;;
  launched)
    PAVRIN_LAUNCH_SETTLED=$HOME/launch-settled "$probe" "$launcher" 2 60 launch &
    probe_pid=$!
    browser_listens
    # The plain window once the launched one has settled, as it would take the focus.
    wait_until 300 test -e "$HOME/launch-settled" ||
      { echo "session.sh: the launched window did not appear" >&2; return 1; }
    google-chrome about:blank </dev/null >"$HOME/plain.log" 2>&1
    wait "$probe_pid"
    ;;
  launched-running)
    setsid google-chrome about:blank </dev/null >"$HOME/plain.log" 2>&1 &
    browser_listens
    PAVRIN_LAUNCH_AFTER_WINDOWS=1 "$probe" "$launcher" 2 60 launch
    ;;
  *)
    echo "session.sh: unknown way to start pavrin: $how" >&2
    return 64
    ;;
  esac
}

case $kind in
wayland | xwayland)
  # The inner half runs as KWin's session program, with the display variables KWin sets.
  if [ "${PAVRIN_SESSION_INNER:-}" = 1 ]; then
    if [ "$kind" = wayland ]; then
      PAVRIN_OZONE=wayland
    else
      PAVRIN_OZONE=x11
    fi
    export PAVRIN_OZONE
    QT_QPA_PLATFORM=wayland
    export QT_QPA_PLATFORM
    status=0
    windows_and_report || status=$?
    exit "$status"
  fi
  xwayland=
  [ "$kind" = xwayland ] && xwayland=--xwayland
  # The probe asks for the window-management interface that KWin keeps for Plasma's shell.
  KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_COMPOSE=Q PAVRIN_SESSION_INNER=1 \
    kwin_wayland --virtual --width 1280 --height 800 --no-lockscreen --no-global-shortcuts \
    --socket pavrin-wayland $xwayland \
    --exit-with-session "$0 $kind $probe $launcher $how" 2>"$HOME/kwin.log"
  ;;
x11)
  # Xvfb takes the first free display and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$HOME/display" 2>"$HOME/xvfb.log" &
  xvfb=$!
  wait_until 100 test -s "$HOME/display" || { echo "session.sh: Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(cat "$HOME/display")
  export DISPLAY
  KWIN_COMPOSE=N kwin_x11 2>"$HOME/kwin.log" &
  kwin=$!
  wait_until 300 kwin_answers || { echo "session.sh: kwin_x11 did not start" >&2; exit 1; }
  PAVRIN_OZONE=x11 QT_QPA_PLATFORM=xcb
  export PAVRIN_OZONE QT_QPA_PLATFORM
  status=0
  windows_and_report || status=$?
  kill -TERM "$kwin" "$xvfb" 2>/dev/null || true
  exit "$status"
  ;;
*)
  echo "session.sh: unknown session kind $kind" >&2
  exit 64
  ;;
esac
