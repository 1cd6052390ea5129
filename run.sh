#!/usr/bin/env bash
# Installs what is missing, builds the station program (only it and what it
# needs), and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/deps.sh
KV_BUILD_TARGETS=Veltra scripts/build.sh "$root/build"
# The program folder is build/station/: its settings and log files go there.
program=build/station/Veltra.exe
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
# No display: a virtual X server of its own, on a free display number.
n=99
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
auth="$root/build/xvfb-$n.auth"
cat <<MSG
No display found: starting the station under xvfb-run on display :$n (a virtual X server: nothing
appears on a screen). To look at it, from another terminal in $root:
  cmake --build build --target kvscreenshot
  XAUTHORITY=$auth build/tools/kvscreenshot --display :$n screen.png
  XAUTHORITY=$auth build/tools/kvscreenshot --display :$n --window "Veltra Configuration" config.png
and open the PNG file. A system tray host (trayer) runs at the bottom right of that display for the
station's tray icon. Stop the station with Ctrl+C.
MSG
# The tray host first, then the station in its place; the host ends with the virtual display.
exec xvfb-run -n "$n" -f "$auth" -s "-screen 0 1920x1080x24" \
  sh -c 'trayer --edge bottom --align right --widthtype request --height 32 --SetDockType false \
           --SetPartialStrut false >/dev/null 2>&1 & exec "$0" "$@"' "$program" "$@"
