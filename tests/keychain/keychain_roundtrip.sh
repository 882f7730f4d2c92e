#!/bin/sh
# The sign-in token in the real credential store: written by one process, read back by another under a new
# D-Bus session and a restarted keyring daemon (so it came from disk), never found in the clear under HOME.
# Given a second program (keychain_silent_probe), it signs in instead while the keyring daemon is stopped, and
# checks what the store holds once the daemon answered late.
set -eu
probe="$1"
silent="${2:-}"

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

# Runs the probe steps given as arguments inside a fresh session bus with an unlocked keyring. The keyring
# daemon runs in the foreground of the session and is ended, and waited for, before the session ends: a daemon
# left behind would still hold the keyring's control socket and file while the next session's daemon starts.
# A step "silent <scenario>" runs the silent probe's scenario with the daemon's process id.
in_session() {
    dbus-run-session -- sh -c '
        probe="$1"; silent="$2"; shift 2
        printf "throwaway-password" > "$XDG_RUNTIME_DIR/unlock"
        gnome-keyring-daemon --foreground --unlock --components=secrets < "$XDG_RUNTIME_DIR/unlock" >/dev/null &
        keyring=$!
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "true"; do
            tries=$((tries + 1))
            if [ "$tries" -gt 300 ]; then
                echo "FAIL: the keyring daemon did not appear on the session bus"
                kill "$keyring" 2>/dev/null
                exit 1
            fi
            sleep 0.1
        done
        rm -f "$XDG_RUNTIME_DIR/unlock"
        status=0
        for step in "$@"; do
            case "$step" in
                silent\ *) "$silent" ${step#silent } "$keyring" || { status=1; break; } ;;
                *) "$probe" $step || { status=1; break; } ;;
            esac
        done
        kill -CONT "$keyring" 2>/dev/null # a stopped daemon would never end
        kill "$keyring" 2>/dev/null
        wait "$keyring" 2>/dev/null
        exit "$status"' sh "$probe" "$silent" "$@"
}

if [ -n "$silent" ]; then
    # The store holds an old token each time; "silent" stops the daemon before the first use of the store, so
    # its load is the late job; the other two load in time and their write is the late one.
    echo "signing in while the credential store does not answer, then answers late"
    in_session "signin old" "silent silent" "expect t2" \
        "signin old" "silent late-logout" "expect-none" \
        "signin old" "silent late-second" "expect t2"
    echo "PASS: the sign-ins did not wait on the store, and it ended holding what the client decided last"
    exit 0
fi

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
