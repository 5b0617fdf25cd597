#!/usr/bin/env bash
# The installer's road in a drive root of its own: a demo product package
# installed by Tendrix, a daemon install whose services come from the peers
# placed in the update folder, the machine's start-up (vlstartup), then the
# services' states, the installed tree and the repository entry.
set -euo pipefail
build=${1:-build/release}
bin=$(cd "$build" && pwd)/bin
road=$(cd "$build" && pwd)/installer-road
rm -rf "$road"
mkdir -p "$road/drive/Vorelta/Common" "$road/drive/Vorelta/QPEnvUpdate" "$road/run" "$road/config" "$road/inst" \
  "$road/src/bin" "$road/src/conf"
export VORELTA_DRIVE=$road/drive VORELTA_RUNTIME_DIR=$road/run VORELTA_CONFIG_DIR=$road/config
export VORELTA_SERVICE_ADMIN=1  # the installer runs elevated
printf '[system]\r\ndebugswitch=1\r\n' >"$road/drive/Vorelta/Common/QPConfig.ini"
update=$road/drive/Vorelta/QPEnvUpdate
for peer in QPService QPIPCService libVLService.so libVLAppRepo.so; do cp "$bin/$peer" "$update/"; done

echo "== demo package $road/inst/demo.dat"
cat >"$road/src/InstallManifest.json" <<'JSON'
{"apps":[{"name":"Demo","pid":"07380100990000","version":"V1.0.1","path":"%WinDrive%\\Apps\\Demo",
  "main":"bin\\demo","usercfg":["conf\\user.ini"],
  "svc":{"id":"DemoSvc","bin":"bin\\demo","eventplan":"daily"}}]}
JSON
echo "demo program" >"$road/src/bin/demo"
echo "[user]" >"$road/src/conf/user.ini"
(cd "$road/src" && zip -qr "$road/inst/demo.dat" .)
cp "$bin/Tendrix" "$road/inst/"
printf '[Tendrix]\r\nVer=V1.0.1\r\n' >"$road/inst/Version"

echo "== Tendrix daemonInstall=1"
# Services started here must not hold this script's output open.
"$road/inst/Tendrix" "daemonInstall=1" </dev/null >"$road/tendrix.out" 2>&1
sed 's/^/  /' "$road"/inst/Log/Tendrix_*.log

stop_services() {
  for pidfile in "$road"/drive/Vorelta/QPEnvUpdate/*.starts; do
    [ -f "$pidfile" ] || continue
    while read -r pid _; do kill "$pid" 2>/dev/null || true; done <"$pidfile"
  done
}
trap stop_services EXIT
stop_services  # the services the install started; the start-up starts them again

echo "== vlstartup"
"$bin/vlstartup" </dev/null >"$road/startup.out" 2>&1 || true
sed 's/^/  /' "$road/startup.out"

echo "== services"
grep -E '^\[|DisplayName|Start|ProcessId' "$road/drive/.registry/machine.reg" | grep -iE 'Services|DisplayName|"Start"|ProcessId' | sed 's/^/  /' || true
for name in QPService QPIPCService; do
  if pgrep -f "$update/$name" >/dev/null; then echo "  $name running"; else echo "  $name not running"; fi
done
echo "== installed tree $road/drive/Apps/Demo"
(cd "$road/drive/Apps/Demo" && find . -type f | sort | sed 's/^/  /')
echo "== common installer folder"
(cd "$road/drive/Vorelta/CommonFiles/Tendrix" && ls | sed 's/^/  /')
echo "== repository entry"
sed 's/^/  /' "$update/VLAppRepo.txt"
echo "== service host registrations"
sed 's/^/  /' "$update/VLService.added"
