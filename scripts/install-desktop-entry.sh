#!/usr/bin/env bash
# Installs the application's desktop file and its icon (hicolor theme) for
# the current user, pointing at the assembled app folder, so glimwade://
# links and the opened-file types reach this build (as command-line
# arguments of glimwade).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-${GLIMWADE_BUILD_DIR:-$root/build}/app/glimwade}
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
# Exec quoting of the desktop-entry format: double quotes, with " ` $ \
# escaped by a backslash, then the string escape of the file (every
# backslash doubled again), and % written %% (field codes).
q=${exe//\\/\\\\\\\\}
q=${q//\"/\\\\\"}
q=${q//\`/\\\\\`}
q=${q//\$/\\\\\$}
q=${q//%/%%}
GLIMWADE_EXEC_ARG="$q" awk '
  /^Exec=/ {
    print "Exec=\"" ENVIRON["GLIMWADE_EXEC_ARG"] "\" %U"
    next
  }
  { print }
' "$root/config/ch.corvanel.glimwade.desktop" > "$apps/ch.corvanel.glimwade.desktop"
# The icon the desktop file names, in the user's hicolor theme.
icons=${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor
for pair in 16x16:16x16.png 24x24:24x24.png 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png; do
  mkdir -p "$icons/${pair%%:*}/apps"
  install -m 0644 "$root/icons/${pair#*:}" "$icons/${pair%%:*}/apps/ch.corvanel.glimwade.png"
done
mkdir -p "$icons/scalable/apps"
install -m 0644 "$root/icons/icon.svg" "$icons/scalable/apps/ch.corvanel.glimwade.svg"
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t -f "$icons" >/dev/null 2>&1 || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default ch.corvanel.glimwade.desktop x-scheme-handler/glimwade >/dev/null 2>&1 || true
fi
