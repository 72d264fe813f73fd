#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Packages already present are skipped, so a second run costs nothing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git nodejs
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev nlohmann-json3-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libbrotli-dev
  libtomlplusplus-dev libidn2-dev libx11-dev libxtst-dev
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  util-linux procps xdg-utils minisign openssl
  # An independent TOML reader (tomllib) for the differential tests.
  python3
  # What a WebKitGTK window needs at run time that is only recommended
  # (GL and EGL through Mesa under Xvfb, content types, SVG icons, the
  # accessibility bus GTK asks for).
  libgl1-mesa-dri shared-mime-info librsvg2-common at-spi2-core
  # The page tests (headless Chromium driven from Node) and the icon drawing
  # (scripts/make-icons.sh).
  chromium npm librsvg2-bin
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node may come from outside Debian (it is then on PATH already).
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -o DPkg::Lock::Timeout=300
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
