#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; quiet and quick when all is there.
set -euo pipefail
PKGS=(build-essential cmake pkg-config git
      libicu-dev libsimdjson-dev nlohmann-json3-dev uuid-dev libcli11-dev libcurl4-openssl-dev libxxhash-dev libjemalloc-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      nodejs npm python3
      qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
      fonts-inter fonts-noto-color-emoji fonts-material-design-icons-iconfont
      dbus dbus-x11 xvfb openbox tint2 dunst xdotool imagemagick x11-utils
      clang libclang-rt-14-dev
      chromium firefox-esr)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node/npm may come from outside Debian's packages on some machines: accept working binaries.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
