#!/bin/sh
# with-keyring.sh COMMAND...: runs COMMAND on a private session bus with a
# headless Secret Service (gnome-keyring) unlocked by a known test password,
# in a throw-away home folder.
set -eu
# No display, for the bus's services too: an unlock prompt fails at once instead of waiting
# for someone to answer it.
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- sh -eu -c '
  home=$(mktemp -d "${TMPDIR:-/tmp}/quvo-keyring.XXXXXX")
  trap "rm -rf \"$home\"" EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
  export XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A daemon the bus starts by itself must not fall back to the real home either.
  dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR
  printf "%s" "quvo-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon forks before it owns its bus name; wait for it so a busy machine does not race.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
  "$@"
' with-keyring "$@"
