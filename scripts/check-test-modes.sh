#!/usr/bin/env bash
# Runs the app's two test modes the way a user would, on the offscreen platform, in a temporary home
# that holds a library and stored settings of its own, and checks what they promise: the printed
# lines, the exit status, five PNG images of the stated pixel sizes that are not blank, no work
# folder left behind, and the home's library and settings byte for byte as they were.
set -uo pipefail
app=${1:?usage: check-test-modes.sh path/to/Kobalind}
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/kobalind-modecheck-XXXXXX")
trap 'rm -rf "$root"' EXIT
failed=0
fail() { echo "test modes: $*"; failed=$((failed + 1)); }

home=$root/home
mkdir -p "$home/.local/share/Kobalind" "$home/.config/Kobalind" "$root/tmp"
cp "$here/Tests/data/LibraryGolden.json" "$home/.local/share/Kobalind/library.json"
printf '[General]\ndemoMode=false\nsafariConnected=false\n' > "$home/.config/Kobalind/Kobalind.conf"
fingerprint() { sha256sum "$home/.local/share/Kobalind/library.json" "$home/.config/Kobalind/Kobalind.conf"; }
before=$(fingerprint)

run() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u KOBALIND_BROWSER_STATE HOME="$home" XDG_DATA_HOME="$home/.local/share" \
        XDG_CONFIG_HOME="$home/.config" TMPDIR="$root/tmp" QT_QPA_PLATFORM=offscreen "$app" "$@" 2>"$root/stderr"
}

# The sleep test: three lines, status 0.
out=$(run --sleeptest); status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || fail "--sleeptest ended with status $status"
mapfile -t lines <<<"$out"
[ ${#lines[@]} -eq 3 ] || fail "--sleeptest printed ${#lines[@]} lines, not 3"
[[ ${lines[0]:-} =~ ^\[sleeptest\]\ 52\ Tabs\ schlafen,\ 3\ Gruppen,\ [0-9]+\ Themen\ →\ OK$ ]] || fail "line 1: ${lines[0]:-}"
[[ ${lines[1]:-} =~ ^\[sleeptest\]\ Chat:\ .+\ →\ OK$ ]] || fail "line 2: ${lines[1]:-}"
[ "${lines[2]:-}" = "[sleeptest] Fenster-Ansichten aufgebaut → OK" ] || fail "line 3: ${lines[2]:-}"

# The screenshot mode: six lines, five images at device pixel ratio 2, status 0.
shots=$root/shots
out=$(run --snapshot "$shots"); status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || fail "--snapshot ended with status $status"
mapfile -t lines <<<"$out"
[ ${#lines[@]} -eq 6 ] || fail "--snapshot printed ${#lines[@]} lines, not 6"
names=(01_bibliothek.png 02_chat.png 03_notiz.png 04_kontext.png 05_menue.png)
for i in 0 1 2 3 4; do
    name=${names[$i]}
    line=${lines[$i]:-}
    if [[ $line =~ ^\[snapshot\]\ $name\ ([0-9]+)×([0-9]+)\ pt$ ]]; then
        w=${BASH_REMATCH[1]}; h=${BASH_REMATCH[2]}
    else
        fail "line $((i + 1)): $line"; continue
    fi
    [ $i -ne 0 ] || [ "$w×$h" = "1180×720" ] || fail "library image is $w×$h pt"
    [ $i -ne 1 ] || [ "$w×$h" = "820×760" ] || fail "chat image is $w×$h pt"
    file=$shots/$name
    [ -f "$file" ] || { fail "$name missing"; continue; }
    size=$(identify -format '%m %w %h' "$file" 2>/dev/null)
    [ "$size" = "PNG $((w * 2)) $((h * 2))" ] || fail "$name is '$size', not PNG $((w * 2)) $((h * 2))"
    colours=$(convert "$file" -format '%k' info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -ge 8 ] || fail "$name looks blank ($colours colours)"
done
[ "${lines[5]:-}" = "[snapshot] 5 Bilder in $shots" ] || fail "line 6: ${lines[5]:-}"

[ "$(fingerprint)" = "$before" ] || fail "the home's library or settings changed"
[ -z "$(find "$root/tmp" -maxdepth 1 -name 'kobalind-s*' | head -n 1)" ] || fail "a work folder was left behind"
if [ $failed -eq 0 ]; then echo "test modes: OK"; else echo "test modes: $failed failed"; cat "$root/stderr"; fi
[ $failed -eq 0 ]
