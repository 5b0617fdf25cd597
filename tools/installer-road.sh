#!/usr/bin/env bash
# The installer's road in a drive root of its own: a demo product package
# installed by Tendrix, a daemon install whose services come from the
# update-service package QPEnvUpdate.dat (made from the peers) with the
# pre-download registration, the machine's start-up (vlstartup), then the
# services' states, the installed tree and the repository entry; finally
# the boot program TendrixBoot applies a staged newer installer and starts
# it, and its log is printed. Each step decides what it printed: one that
# fails ends the road with a line that names it; Ctrl-C ends it (exit
# status 130). The build folder is the checkout's build/release (beside
# this script) unless one is given.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/road-processes.sh"
build=$(road_absolute "${1:-$here/../build/release}")
bin=$build/bin
road=$build/installer-road
road_signals
# What still runs from the last run's folders (a service, an installer the
# boot program started) ends before they are deleted.
road_end_left "$road" "$build" "$road"
rm -rf "$road"
mkdir -p "$road/drive/Vorelta/Common" "$road/drive/Vorelta/QPEnvUpdate" "$road/run" "$road/config" "$road/inst" \
  "$road/src/bin" "$road/src/conf"
export VORELTA_DRIVE=$road/drive VORELTA_RUNTIME_DIR=$road/run VORELTA_CONFIG_DIR=$road/config
export VORELTA_SERVICE_ADMIN=1  # the installer runs elevated

# The step failed: says what went wrong and ends the road.
fail() {  # <what>
  echo "  the installer road failed: $*"
  exit 1
}
printf '[system]\r\ndebugswitch=1\r\n' >"$road/drive/Vorelta/Common/QPConfig.ini"
update=$road/drive/Vorelta/QPEnvUpdate
important=Vorelta重要升级文件
predown=$road/drive/Vorelta/$important

echo "== update-service package $road/inst/QPEnvUpdate.dat"
env=$road/envpkg/QPEnvUpdate
# Package names are GBK, as packages made on the ANSI code page carry them.
important_gbk=$(printf '%s' "$important" | iconv -f UTF-8 -t GBK)
mkdir -p "$env" "$road/envpkg/$important_gbk/123"
for peer in QPService QPIPCService libVLService.so libVLAppRepo.so libVLbgupKeeper.so; do cp "$bin/$peer" "$env/"; done
cat >"$env/InstallManifest.json" <<'JSON'
{"apps":[{"name":"QPEnvUpdate","pid":"07380100980000","version":"V1.0.2",
  "path":"%WinDrive%\\Vorelta\\QPEnvUpdate","main":"QPService.exe"}]}
JSON
printf '[QPService]\r\n' >"$env/QPService.cfg"
printf '[PreDownload]\r\nPID=123\r\nPreDownloadPath=..\\%s\\[PID]\r\nPreDownloadVer=..\\%s\\[PID]\\Req.ini\r\n' \
  "$important" "$important" >"$env/PreDownload.cfg"
printf '[Update]\r\nVersion=V1.0.3\r\n' >"$road/envpkg/$important_gbk/VlImportVer.ini"
printf '[INFO]\r\nPRODUCTINFO=07380100010000=V1.0.1;07380100020000=V2.1.30\r\n' >"$road/envpkg/$important_gbk/123/Req.ini"
cp "$bin/QPIPCService" "$road/envpkg/$important_gbk/Voreltabgup"
(cd "$road/envpkg" && zip -qr "$road/inst/QPEnvUpdate.dat" .)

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

echo "== Tendrix daemonInstall=1;predownInstall=1;PredownloadRunAtOnce=1"
# Services started here must not hold this script's output open.
"$road/inst/Tendrix" "daemonInstall=1;predownInstall=1;PredownloadRunAtOnce=1" </dev/null >"$road/tendrix.out" 2>&1
# The repository module comes with the update-service package: before that
# is installed, the installer cannot load it.
sed -e 's/^/  /' \
    -e '/Load VLAppRepo.dll Fail: /a\    (expected: the update-service package installed below brings this module)' \
    "$road"/inst/Log/Tendrix_*.log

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
not_running=()
for name in QPService QPIPCService; do
  if [ -n "$(road_pids_of "$update/$name")" ]; then echo "  $name running"; else echo "  $name not running"; not_running+=("$name"); fi
done
[ ${#not_running[@]} = 0 ] || fail "the start-up did not start ${not_running[*]}"
echo "== installed tree $road/drive/Apps/Demo"
(cd "$road/drive/Apps/Demo" && find . -type f | sort | sed 's/^/  /')
echo "== common installer folder"
(cd "$road/drive/Vorelta/CommonFiles/Tendrix" && ls | sed 's/^/  /')
echo "== repository entry"
sed 's/^/  /' "$update/VLAppRepo.txt"
echo "== service host registrations"
sed 's/^/  /' "$update/VLService.added" 2>/dev/null || echo "  (none)"
echo "== pre-download registration: PreDownload.cfg, the client registry, the task command"
sed 's/^/  /' "$update/PreDownload.cfg"
sed 's/^/  /' "$predown/QPUpdate.ini"
sed 's/^/  /' "$predown/UpdateTaskPersist.dat"

echo "== TendrixBoot applies a staged installer V1.0.2"
common=$road/drive/Vorelta/CommonFiles/Tendrix
cp "$bin/TendrixBoot" "$common/"
mkdir -p "$common/DMUpgradeFiles"
cp "$bin/Tendrix" "$common/DMUpgradeFiles/"
printf '[Tendrix]\r\nVer=V1.0.2\r\n' >"$common/DMUpgradeFiles/Version"
logs_before=$(ls "$common/Log" 2>/dev/null | grep -c '^Tendrix_' || true)
boot=0
"$common/TendrixBoot" </dev/null >"$road/boot.out" 2>&1 || boot=$?
if [ "$boot" = 255 ]; then
  echo "  TendrixBoot ended with 255 (expected: its normal end)"
else
  sed 's/^/    /' "$road/boot.out"
  fail "TendrixBoot ended with $boot (its normal end is 255)"
fi
# The installer it started writes its log (bounded against a hang).
installer_logged() { [ "$(ls "$common/Log" 2>/dev/null | grep -c '^Tendrix_' || true)" -gt "$logs_before" ]; }
started=0
if road_wait 120 installer_logged; then started=1; fi
sed 's/^/  /' "$common/Log/TendrixBoot.log"
version=$(grep Ver= "$common/Version" | tr -d '\r')
echo "  installed version: $version"
[ -d "$common/DMUpgradeFiles" ] && echo "  staged folder kept" || echo "  staged folder consumed"
echo "  installer runs started from the boot folder: $(ls "$common/Log" | grep -c '^Tendrix_' || true)"
[ "$version" = Ver=V1.0.2 ] || fail "TendrixBoot did not apply the staged installer V1.0.2"
[ ! -d "$common/DMUpgradeFiles" ] || fail "TendrixBoot kept the staged folder"
[ "$started" = 1 ] || fail "TendrixBoot started no installer (no new log within 120 s)"
