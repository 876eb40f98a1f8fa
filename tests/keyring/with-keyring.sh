#!/bin/sh
# with-keyring.sh COMMAND...: runs COMMAND on a private session bus with a
# headless Secret Service (gnome-keyring) unlocked by a known test password,
# in a throw-away home folder.
set -eu
exec dbus-run-session -- sh -eu -c '
  home=$(mktemp -d "${TMPDIR:-/tmp}/quvo-keyring.XXXXXX")
  trap "rm -rf \"$home\"" EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
  export XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf "%s" "quvo-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' with-keyring "$@"
