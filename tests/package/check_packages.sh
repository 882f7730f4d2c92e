#!/usr/bin/env bash
# check_packages.sh SOURCE_DIR BUILD_DIR VERSION APP_ID
# Builds the two Debian packages of BUILD_DIR with cpack, checks them (dpkg-deb, with no Qt for the headless
# server; lintian, desktop-file-validate, appstreamcli, systemd-analyze), installs them with apt-get, starts the
# client from its menu entry (gtk-launch) under Xvfb and waits for its window, runs the service's command by hand,
# and purges everything it installed.
# MIRANDOLEN_LAUNCH_RUNS=N starts the client N times and prints the median time from gtk-launch to its window.
set -euo pipefail
source_dir="$1" build_dir="$2" version="$3" app_id="$4"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ -r /etc/debian_version ] || skip "not a Debian system: the packages cannot be installed here"
[ "$(id -u)" -eq 0 ] || skip "not root: installing the packages with apt-get needs root"
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli systemd-analyze gtk-launch Xvfb xdotool xprop curl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
done
for package in mirandolen mirandolen-server; do
    if dpkg -s "$package" >/dev/null 2>&1; then
        skip "$package is installed on this machine already; the test would replace it"
    fi
done

work="$(mktemp -d)"
pids=()
installed_before="$work/installed-before"
dpkg-query -W -f '${Package}\n' | sort >"$installed_before"
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    # Leave the machine as it was: the two packages and whatever apt-get brought in for them.
    if dpkg -s mirandolen >/dev/null 2>&1 || dpkg -s mirandolen-server >/dev/null 2>&1; then
        dpkg-query -W -f '${Package}\n' | sort | comm -13 "$installed_before" - >"$work/added"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $(cat "$work/added") >"$work/purge.log" 2>&1 ||
            cat "$work/purge.log" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== building the packages"
(cd "$build_dir" && cpack -G DEB -B "$work/dist" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
arch="$(dpkg --print-architecture)"
client="$work/dist/mirandolen_${version}-1_${arch}.deb"
server="$work/dist/mirandolen-server_${version}-1_${arch}.deb"
[ -f "$client" ] && [ -f "$server" ] || { ls "$work/dist"; fail "the packages are not named as expected"; }
ls -l "$client" "$server"

echo "== dpkg-deb"
field() { dpkg-deb --field "$1" "$2"; }
[ "$(field "$client" Package)" = mirandolen ] || fail "client package name"
[ "$(field "$server" Package)" = mirandolen-server ] || fail "server package name"
[ "$(field "$client" Version)" = "${version}-1" ] || fail "client version $(field "$client" Version)"
for dependency in fonts-noto-cjk qt6-translations-l10n libqt6widgets6 libqt6keychain1 libgdcm3.0; do
    field "$client" Depends | grep -q "$dependency" || fail "the client does not depend on $dependency"
done
field "$client" Recommends | grep -q gnome-keyring || fail "the client does not recommend gnome-keyring"
for dependency in libsqlite3-0 libsodium23 libnifti2 libdeflate0; do
    field "$server" Depends | grep -q "$dependency" || fail "the server does not depend on $dependency"
done
# The server is headless (it writes its PNGs with libpng): no Qt, so no GUI stack comes with it.
if field "$server" Depends | grep -qi 'qt'; then
    fail "the server depends on Qt: $(field "$server" Depends)"
fi
dpkg-deb --contents "$client" | awk '{print $6}' >"$work/client.files"
dpkg-deb --contents "$server" | awk '{print $6}' >"$work/server.files"
for file in ./usr/bin/mirandolen "./usr/share/applications/$app_id.desktop" "./usr/share/metainfo/$app_id.metainfo.xml" \
    "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" "./usr/share/icons/hicolor/48x48/apps/$app_id.png" \
    "./usr/share/icons/hicolor/128x128/apps/$app_id.png" "./usr/share/icons/hicolor/256x256/apps/$app_id.png" \
    ./usr/share/man/man1/mirandolen.1.gz ./usr/share/doc/mirandolen/copyright; do
    grep -qx "$file" "$work/client.files" || fail "the client package lacks $file"
done
for file in ./usr/bin/mirandolen-server ./usr/lib/systemd/system/mirandolen-server.service \
    ./usr/share/man/man1/mirandolen-server.1.gz ./usr/share/doc/mirandolen-server/copyright; do
    grep -qx "$file" "$work/server.files" || fail "the server package lacks $file"
done

echo "== lintian"
for deb in "$client" "$server"; do
    lintian --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || true
    ! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors on $(basename "$deb")"
done

echo "== installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$client" "$server" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install"; }

echo "== validators"
desktop-file-validate "/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"
systemd-analyze verify /usr/lib/systemd/system/mirandolen-server.service || fail "systemd-analyze verify"

echo "== versions"
[ "$(mirandolen --version)" = "mirandolen $version" ] || fail "mirandolen --version says \"$(mirandolen --version)\""
[ "$(mirandolen-server --version)" = "mirandolen-server $version" ] || fail "mirandolen-server --version"
if ldd /usr/bin/mirandolen-server | grep -i 'libqt'; then fail "the installed server links Qt"; fi

echo "== the service's command, by hand (no systemd runs here)"
# ExecStart of the installed unit, with the state folder in a private temporary folder and a free port.
exec_start="$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/mirandolen-server.service)"
state="$work/state"
mkdir -m 0700 "$state"
command_line="${exec_start//%S/$state}"
command_line="${command_line/--port 8080/--port 0}"
(umask 0077 && exec $command_line >"$work/server.out" 2>"$work/server.err") &
pids+=($!)
for _ in $(seq 100); do grep -q '^http://' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
base_url="$(head -n1 "$work/server.out")"
[[ "$base_url" == http://127.0.0.1:* ]] || { cat "$work/server.err"; fail "the service did not start"; }
# The first manager's password typed into a terminal, as the README has an administrator do: two prompts, the
# password never on the screen.
python3 - "$state/mirandolen-server" >"$work/add-manager.screen" <<'EOF' || { cat "$work/add-manager.screen"; fail "add-manager"; }
import os, pty, select, sys, time

pid, terminal = pty.fork()
if pid == 0:
    os.execvp("mirandolen-server", ["mirandolen-server", "add-manager", "--data-dir", sys.argv[1], "--id", "doctor",
                                    "--name", "林醫師", "--department", "神經內科"])
screen, deadline = b"", time.monotonic() + 30


def read_screen():
    global screen
    if select.select([terminal], [], [], max(0, deadline - time.monotonic()))[0]:
        try:
            screen += os.read(terminal, 4096)
            return True
        except OSError:  # the program ended and closed the terminal
            pass
    return False


for prompt in (b"Password for the new manager doctor: ", b"The same password again: "):
    while prompt not in screen and read_screen():
        pass
    os.write(terminal, b"first-password\r")
while read_screen():
    pass
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print(screen.decode(errors="replace"))
sys.exit(status or (b"first-password" in screen or b"manager doctor added" not in screen))
EOF
cat "$work/add-manager.screen"
curl -sf -H 'Content-Type: application/json' -d '{"id":"doctor","password":"first-password"}' \
    "$base_url/manager/Signin" | grep -q '"manager_token"' || fail "the new manager cannot sign in"

echo "== the menu entry under Xvfb"
# -noreset: by default the X server resets when its last client leaves, and a client connecting during the reset
# is refused; each xdotool below connects and leaves, so the client started by gtk-launch could meet a reset and
# end at once ("could not connect to display").
Xvfb -displayfd 4 -screen 0 1600x900x24 -nolisten tcp -noreset 4>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
display="$(head -n1 "$work/display")"
[ -n "$display" ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" -m 0700 "$XDG_RUNTIME_DIR"
runs="${MIRANDOLEN_LAUNCH_RUNS:-1}"
times=()
for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    gtk-launch "$app_id" >"$work/launch.log" 2>&1 || { cat "$work/launch.log"; fail "gtk-launch $app_id"; }
    # A generous bound: this checks that the window comes, not how fast (the time is printed below).
    window=""
    for _ in $(seq 1200); do
        window="$(xdotool search --onlyvisible --name '^Mirandolen$' 2>/dev/null | head -n1 || true)"
        [ -n "$window" ] && break
        sleep 0.05
    done
    if [ -z "$window" ]; then
        cat "$work/launch.log" "$work/xvfb.log"
        ps -eo pid,etimes,stat,args | grep '[/]usr/bin/mirandolen' || echo "no client process is running"
        xdotool search --name . getwindowname %@ 2>/dev/null | head -n 20 || true
        fail "no window titled Mirandolen within 60 s of gtk-launch"
    fi
    times+=($(( ($(date +%s%N) - start) / 1000000 )))
    pid="$(xdotool getwindowpid "$window")"
    xprop -id "$window" _NET_WM_ICON >"$work/icon" 2>&1 || true
    grep -aq 'Icon (48 x 48)' "$work/icon" || { head -c 300 "$work/icon"; fail "the window has no icon of its own"; }
    xprop -id "$window" WM_CLASS
    kill "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "gtk-launch to window shown: median ${sorted[$(( runs / 2 ))]} ms over $runs run(s) (${times[*]} ms)"
echo "package sizes: $(stat -c %s "$client") B (client), $(stat -c %s "$server") B (server); installed size:" \
    "$(field "$client" Installed-Size) KiB (client), $(field "$server" Installed-Size) KiB (server)"
echo "PASSED"
