#!/usr/bin/env bash
# The desktop shell's part of the main road: shell-road.sh <build> <road>.
# Makes the demo program folder <road>/shell (the demo configurations, the
# splash picture, Vantrel, the environment chooser Dorv, libHostara.so and
# the demo account module), serves the demo pages on 127.0.0.1 and starts the
# shell through Dorv, as users start it. The page asks the shell for
# appKey, sys.Status, sys.Enc and sys.Dec, shows the answers, keeps its DOM
# state in the PageState configuration and takes a picture of its window.
#   - with a desktop (DISPLAY or WAYLAND_DISPLAY): the window stays open for
#     the user, its page server with it;
#   - else on a virtual display (xvfb-run): waits for the page's report,
#     prints it, the DOM state and the picture's path, and ends the shell.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" = "--inside" ]; then
  inside=1
  shift
else
  inside=0
fi
build=$(cd "${1:?build folder}" && pwd)
road=${2:?road folder}
bin="$build/bin"
shell="$road/shell"
export QTWEBENGINE_DISABLE_SANDBOX=1

wait_report() {  # <pages output> <seconds>
  for _ in $(seq $(($2 * 10))); do
    grep -q '^REPORT main ' "$1" && return 0
    sleep 0.1
  done
  return 1
}

print_report() {  # <pages output>
  grep -m1 '^REPORT main ' "$1" | cut -d' ' -f3- | python3 -c '
import json, sys
r = json.load(sys.stdin)
for k in ("appKey", "loadTime", "initTime", "enc", "dec"):
    print("  %-9s %s" % (k, r.get(k, "")))
print("  screenshot of the main window: " + r.get("shot", ""))'
  echo "  DOM state in $shell/Config/PageState.ini:"
  python3 - "$shell/Config/PageState.ini" <<'PY'
import configparser, json, sys
ini = configparser.ConfigParser(interpolation=None)
ini.optionxform = str
ini.read(sys.argv[1], encoding="utf-8")
state = json.loads(ini.get("Page", "State", fallback="{}") or "{}")
for k, v in state.items():
    if isinstance(v, list) and v and isinstance(v[0], str):
        print("    %s:" % k)
        for row in v: print("      " + row)
    else:
        print("    %s: %s" % (k, v))
PY
}

if [ "$inside" = 1 ]; then
  # On the virtual display: start, wait for the page, end the shell (also
  # when this script is cut short).
  end_shell() { for p in $(pgrep -f "^$shell/Vantrel" || true); do kill "$p" 2>/dev/null || true; done; }
  trap end_shell EXIT
  (cd "$shell" && ./Dorv >>"$road/shell.out" 2>&1)
  if ! wait_report "$road/shell-pages.out" 120; then
    echo "  the demo page did not report; the shell's log:"
    find "$shell" -name '*.log' -newer "$shell/MainFest.cfg" -exec tail -5 {} \; 2>/dev/null | sed 's/^/    /'
    status=1
  else
    print_report "$road/shell-pages.out"
    status=0
  fi
  exit $status
fi

for f in Vantrel Dorv libHostara.so libVLAccount.so shell-page-server; do
  if [ ! -e "$bin/$f" ]; then echo "  $bin/$f is not built: no shell road"; exit 0; fi
done
rm -rf "$shell"
mkdir -p "$shell"
cp -r "$here/program/." "$shell/"
cp "$bin/Vantrel" "$bin/Dorv" "$bin/libHostara.so" "$bin/libVLAccount.so" "$shell/"

# The page server outlives this script when the window stays open.
setsid "$bin/shell-page-server" --root "$here/pages" >"$road/shell-pages.out" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^listening on' "$road/shell-pages.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$road/shell-pages.out")
[ -n "$url" ] || { echo "  the page server did not start:"; cat "$road/shell-pages.out"; exit 1; }
sed -i -e "s#http://127.0.0.1:8650#$url#" -e "s#/index.html\"#/index.html?shot=$road/shell-window.jpg\"#" "$shell/MainFest.cfg"
echo "  program folder $shell, pages from $url"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  (cd "$shell" && ./Dorv >>"$road/shell.out" 2>&1)
  if wait_report "$road/shell-pages.out" 120; then
    print_report "$road/shell-pages.out"
  else
    echo "  the demo page has not reported yet"
  fi
  echo "  the shell's window stays open (close it to end it; page server pid $server)"
else
  trap 'kill "$server" 2>/dev/null || true' EXIT
  xvfb-run -a "$0" --inside "$build" "$road"
fi
