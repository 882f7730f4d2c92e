#!/bin/sh
# The sign-in token in the real credential store: written by one process, read back by another under a new
# D-Bus session and a restarted keyring daemon (so it came from disk), never found in the clear under HOME.
set -eu
probe="$1"

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL 2>/dev/null || true
token="keychain-roundtrip-$$-$(date +%s)"

# Runs the probe steps given as arguments inside a fresh session bus with an unlocked keyring.
in_session() {
    dbus-run-session -- sh -c '
        echo "throwaway-password" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null
        probe="$1"; shift
        for step in "$@"; do
            "$probe" $step || exit 1
        done' sh "$probe" "$@"
}

echo "signing in and storing the token"
in_session "signin $token" "expect $token"
echo "reading it back in a new session"
in_session "expect $token"

if grep -r -a -l -F "$token" "$home" >/dev/null 2>&1; then
    echo "FAIL: the token is stored in the clear under HOME:"
    grep -r -a -l -F "$token" "$home"
    exit 1
fi

echo "logging out"
in_session "logout" "expect-none"
in_session "expect-none"
echo "PASS: the token survived a new process, never in the clear, and logout removed it"
