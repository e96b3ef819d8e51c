#!/usr/bin/env bash
# The part of the end-to-end test that runs inside the private session bus (see desktop-e2e.sh).
set -uo pipefail
app=$1 out=$2 root=$3
failed=0
fail() { echo "e2e: FAIL: $*"; failed=$((failed + 1)); }
pass() { echo "e2e: ok: $*"; }
# Waits up to $1 seconds for the command after it to succeed.
waitFor() { local limit=$1; shift; for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

openbox >"$root/openbox.log" 2>&1 &
helpers=$!
dunst >"$root/dunst.log" 2>&1 &
helpers="$helpers $!"
# Asking dunstctl before dunst owns its name would start a second dunst through bus activation.
notificationServer() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
}
waitFor 10 notificationServer || fail "dunst did not start"

# The app starts before the panel, as at a login where it is started first: the tray comes later.
"$app" >"$root/app.log" 2>&1 &
appPid=$!
stop() {
    kill "$appPid" $helpers 2>/dev/null
    wait "$appPid" $helpers 2>/dev/null
}
trap stop EXIT

libraryWindows() { xdotool search --onlyvisible --name '^Kobalind · Bibliothek$' 2>/dev/null; }
if waitFor 30 libraryWindows; then pass "library window \"Kobalind · Bibliothek\" is shown"; else fail "no library window"; fi

tint2 >"$root/tint2.log" 2>&1 &
helpers="$helpers $!"
waitFor 10 xdotool search --class tint2 || fail "tint2 did not start"

# The tray icon is a small window of the app embedded in tint2's tray.
trayIcon() {
    local panel
    for panel in $(xdotool search --class tint2 2>/dev/null); do
        xwininfo -children -id "$panel" 2>/dev/null | awk '/^ +0x/ {print $1}'
    done | while read -r child; do
        xwininfo -tree -id "$child" 2>/dev/null | grep -qi 'kobalind' && { echo "$child"; break; }
    done
}
# Docked and shown: tint2 maps the icon once it has taken it in and laid out the tray.
dockedIcon() {
    icon=$(trayIcon)
    [ -n "$icon" ] && xwininfo -id "$icon" 2>/dev/null | grep -q 'Map State: IsViewable'
}
icon=""
if waitFor 10 dockedIcon; then
    pass "tray icon is in the tray that appeared after the app"
    eval "$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4} /Width/ {print "w=" $2} /Height/ {print "h=" $2}')"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
    popover() { xdotool search --onlyvisible --name '^Kobalind · Menü$' 2>/dev/null; }
    if waitFor 10 popover; then pass "a click on the tray icon opens the popover"; else fail "the popover did not open"; fi
    sleep 1
    import -window root "$out/e2e-popover.png" && pass "screenshot written to $out/e2e-popover.png"
    xdotool key Escape
else
    fail "no tray icon in the tray"
    import -window root "$out/e2e-popover.png"
fi

# A second start asks the first to come forward and ends with status 0.
timeout 30 "$app" >"$root/second.log" 2>&1
status=$?
[ $status -eq 0 ] && pass "a second start ends with status 0" || fail "a second start ended with status $status"
sleep 1
count=$(libraryWindows | wc -l)
[ "$count" -eq 1 ] && pass "one library window after the second start" || fail "$count library windows after the second start"
kill -0 "$appPid" 2>/dev/null || fail "the first instance is gone"
# Docked once: an icon docked again would come as a new window and leave clicks on the old one unanswered.
if [ -n "$icon" ]; then
    [ "$(trayIcon)" = "$icon" ] && pass "the tray icon stayed the one that was clicked" ||
        fail "the tray icon was docked again: $icon became $(trayIcon)"
fi

# "Kobalind ausblenden" (Ctrl+H) hides the app's windows but not the moon: the icon stays in the tray,
# a second start brings the library back, and a click on the moon still opens the popover.
if [ -n "$icon" ]; then
    noLibraryWindow() { [ -z "$(libraryWindows)" ]; }
    library=$(libraryWindows | head -1)
    xdotool windowactivate --sync "$library" >/dev/null 2>&1
    xdotool key --clearmodifiers ctrl+h
    if waitFor 5 noLibraryWindow; then pass "Ctrl+H hides the library window"; else fail "Ctrl+H left the library window shown"; fi
    timeout 30 "$app" >"$root/third.log" 2>&1 || fail "a start after hiding ended with status $?"
    if waitFor 10 libraryWindows; then pass "a start after hiding brings the library back"; else fail "no library window after hiding and a new start"; fi
    eval "$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4} /Width/ {print "w=" $2} /Height/ {print "h=" $2}')"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
    if waitFor 10 popover; then pass "after hiding, a click on the moon opens the popover"; else fail "after hiding, the popover did not open"; fi
    xdotool key Escape
fi

# The reminder due within the first minute reaches dunst.
shown() { dunstctl history 2>/dev/null | grep -q 'Kobalind E2E Erinnerung'; }
for _ in $(seq 90); do
    shown && break
    # dunst keeps a notification out of the history while it is on screen; closing it moves it there.
    [ "$(dunstctl count displayed 2>/dev/null || echo 0)" -gt 0 ] && dunstctl close-all
    sleep 1
done
if shown; then pass "the due reminder shows in dunst"; else fail "no reminder in dunst's history"; cat "$root/app.log"; fi

if [ $failed -eq 0 ]; then echo "e2e: all passed"; else echo "e2e: $failed failed"; cat "$root/app.log"; fi
exit $failed
