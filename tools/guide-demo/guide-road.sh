#!/usr/bin/env bash
# The guide overlay's road, part of the main road: a virtual display with a
# compositing manager, the fake desktop with three demo icons, Lumivar with
# the demo guide and our nine-patch images, then XTest clicks through the
# steps (a screenshot per step in <build>/main-road/guide/) and the history.
# The build folder is the checkout's build/release (beside this script)
# unless one is given; Ctrl-C ends the road (exit status 130).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../road-processes.sh"
build=$(road_absolute "${1:-$here/../../build/release}")
bin="$build/bin"
road="$build/main-road/guide"
road_signals
for f in Lumivar vlfakedesktop vlguideimages vlguideroad; do
  if [ ! -x "$bin/$f" ]; then echo "  missing $bin/$f: build first"; exit 1; fi
done
if ! command -v Xvfb >/dev/null || ! command -v xcompmgr >/dev/null; then
  echo "  Xvfb and xcompmgr are needed (tools/debian-packages.txt)"; exit 1
fi
# Under the main road's lock (taken here when this road runs by itself).
road_lock "$build/main-road"
road_end_left "$road" "$build" "$road"
rm -rf "$road"
mkdir -p "$road/prog/Guide" "$road/run" "$road/config" "$road/drive"
export VORELTA_DRIVE="$road/drive" VORELTA_RUNTIME_DIR="$road/run" VORELTA_CONFIG_DIR="$road/config"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "  no free display number"; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp +extension Composite >"$road/xvfb.log" 2>&1 &
pids+=($!)
# (Each start below is waited for up to 120 s, against a hang.)
road_wait 120 test -e "/tmp/.X11-unix/X${display#:}" || true
[ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "  the virtual display $display did not start"; exit 1; }
export DISPLAY=$display
xcompmgr -n >"$road/xcompmgr.log" 2>&1 &
pids+=($!)
echo "  virtual display $display with xcompmgr"

"$bin/vlfakedesktop" --icon=Mail,40,40,CC3333 "--icon=Tax Client,40,160,33CC33" --icon=Notes,40,280,CCCC33 \
  --ready="$road/desktop.ready" >"$road/desktop.log" 2>&1 &
pids+=($!)
# (recorded: the next road ends it when this one's shell was killed)
road_keep "$road" $! "$bin/vlfakedesktop"
road_wait 120 test -e "$road/desktop.ready" || true
[ -e "$road/desktop.ready" ] || { echo "  the fake desktop did not start: $(cat "$road/desktop.log")"; exit 1; }
echo "  fake desktop with the icons Mail, Tax Client, Notes"

cp "$bin/Lumivar" "$road/prog/"
"$bin/vlguideimages" "$road/prog"
cp "$here/DesktopIco.xml" "$road/prog/Guide/"
QT_QPA_PLATFORM=xcb "$road/prog/Lumivar" >"$road/lumivar.log" 2>&1 &
lumivar=$!
pids+=($lumivar)
echo "  Lumivar started with the demo guide"

"$bin/vlguideroad" "$road" 3
lumivar_ended() { ! kill -0 "$lumivar" 2>/dev/null; }
road_wait 120 lumivar_ended || { echo "  Lumivar did not end"; exit 1; }
echo "  Lumivar ended after the finish button; screenshots in $road"
echo "  history $road/prog/Guide/DesktopIco.His:"
sed 's/^/    /' "$road/prog/Guide/DesktopIco.His"
