#!/usr/bin/env bash
# Starts the app. Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) it cannot show a
# window, so it runs the two test modes instead: the sleep test, then the screenshot mode.
set -uo pipefail
app=${1:?usage: run-app.sh path/to/Kobalind}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    shots=${KOBALIND_SHOTS:-$(dirname "$app")/snapshots}
    echo "Kein Bildschirm (DISPLAY und WAYLAND_DISPLAY sind leer): Kobalind --sleeptest, dann --snapshot $shots"
    "$app" --sleeptest
    status=$?
    "$app" --snapshot "$shots" || status=$?
    exit $status
fi
exec "$app"
