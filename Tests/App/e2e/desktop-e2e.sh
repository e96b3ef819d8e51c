#!/usr/bin/env bash
# End to end on a small real desktop: Xvfb with openbox (windows), tint2 (a tray) and dunst (the
# notification server) on a private session bus, a temporary home with a library, and the simulated
# browser. Checks that the library window appears, that the tray icon comes into a tray started after
# the app and a click on it opens the popover, that a second start ends with status 0 and leaves one library window, that
# hiding the app (Ctrl+H) leaves the moon in the tray, and that a reminder due within the first minute reaches dunst. Leaves a screenshot with the popover open in the build
# folder: e2e-popover.png.
set -uo pipefail
app=${1:?usage: desktop-e2e.sh path/to/Kobalind build-folder}
out=${2:?usage: desktop-e2e.sh path/to/Kobalind build-folder}
app=$(cd "$(dirname "$app")" && pwd)/$(basename "$app")
out=$(cd "$out" && pwd)
for tool in Xvfb openbox tint2 dunst dunstctl dbus-run-session xdotool xwininfo import python3; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/kobalind-e2e-XXXXXX")
export HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share
export XDG_CACHE_HOME=$root/home/.cache XDG_RUNTIME_DIR=$root/runtime TMPDIR=$root/tmp
export KOBALIND_BROWSER_STATE=$root/browser.json KOBALIND_NO_AI=1
unset QT_QPA_PLATFORM WAYLAND_DISPLAY KOBALIND_NO_NOTIFICATIONS
mkdir -p "$XDG_DATA_HOME/Kobalind" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
here=$(cd "$(dirname "$0")" && pwd)

# A library with one tab whose reminder falls due within the first minute, and one due an hour ago.
python3 - "$here/../../data/LibraryGolden.json" "$XDG_DATA_HOME/Kobalind/library.json" <<'PY'
import datetime, json, sys
data = json.load(open(sys.argv[1]))
soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=50)
data["tabs"][0]["title"] = "Kobalind E2E Erinnerung"
data["tabs"][0]["reminderAt"] = soon.strftime("%Y-%m-%dT%H:%M:%SZ")
data["tabs"][0]["note"] = "bald"
# Due an hour ago: the tray icon carries the count 1 from the start.
past = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
data["tabs"][1]["reminderAt"] = past.strftime("%Y-%m-%dT%H:%M:%SZ")
json.dump(data, open(sys.argv[2], "w"), ensure_ascii=False, sort_keys=True, separators=(",", ":"))
PY
cat > "$KOBALIND_BROWSER_STATE" <<'JSON'
{"running": true, "windows": [{"tabs": [{"url": "https://www.example.org/a", "name": "A"},
                                        {"url": "https://www.example.org/b", "name": "B"}]},
                              {"tabs": [{"url": "https://news.example.com/", "name": "News"}]}]}
JSON

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Everything else runs on its own session bus.
dbus-run-session -- bash "$here/desktop-session.sh" "$app" "$out" "$root"
