#!/usr/bin/env bash
# The system's main road, started by `./dev run` on a built tree, in this
# order:
#   1. a fake message server on 127.0.0.1 with a few demo messages;
#   2. the push-message service VLPNS in a program folder of its own under
#      the build tree (with its own drive and runtime folders);
#   3. a guest consumer registered (SETCONFIG) and fetched (HTTPFETCH) over
#      the service's pipe, then the messages stored in its data.db printed;
#   4. the client library libVLPNSApi.so beside the service, driven by a small
#      host (vlpnsapi_demo) as the desktop shell drives it: a login consumer
#      registered, fetched, paged newest first, and a receipt sent;
#   5. the browser framework libHostara.so started by the example host
#      (tools/hostara-host) as the shell starts it, its demo page in a real
#      window (xvfb-run without a desktop): the page's calls to the host, its
#      DOM state and a screenshot;
#   6. the native-method plug-in through vlnative-call: a few verbs, and a
#      download from a demo file server, cut short and resumed;
#   7. the desktop shell Vantrel started through the environment chooser Dorv
#      (no portable disk in the road's drive table: no dialog) in a demo
#      program folder, its demo page served from 127.0.0.1 asking the shell;
#      then the page's messages from the shell's own message service in
#      <drive>/Vorelta/VLPNS/, its login as the demo user and a login handed
#      over by vlhandover (tools/shell-demo/shell-road.sh);
#   8. the upgrade library libQPGrant.so in a host folder of its own, driven
#      by a client program against a fake upgrade server: online upgrade,
#      update check, the addresses it cached and the commands the update
#      service (the tests' stand-in) received;
#   9. the update service Voreltabgup (the real one) taking an online
#      update over from the library: it downloads the offered package,
#      stops the client, installs, starts the client again and ends;
#  10. the guide overlay Lumivar over the fake desktop on a virtual display,
#      clicked through its demo guide (tools/guide-demo/guide-road.sh);
#  11. the installer road in a drive root of its own
#      (tools/installer-road.sh): a demo product and the update-service
#      package installed by Tendrix with the pre-download registration, the
#      services after vlstartup, and TendrixBoot applying a staged newer
#      installer and starting it.
# Also lists the deliverables built so far. One road runs at a time on a
# build folder: a second one says so and ends. What the last road left
# running (a shell kept open on a desktop, with its servers and message
# service, or the servers of a road that was killed), and whatever runs
# from its folder, is ended first. Each step decides what it printed: a
# step that fails ends the road with a line that names it; Ctrl-C ends it
# at any step (exit status 130). The last line says that the road passed
# and where its folders are. The build folder is the checkout's
# build/release (beside this script) unless one is given.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/road-processes.sh"
build=$(road_absolute "${1:-$here/../build/release}")
bin="$build/bin"
road_signals

echo "Built deliverables and programs in $bin:"
for f in VLPNS Vantrel Dorv Voreltabgup Tendrix TendrixBoot Lumivar \
         libVLPNSApi.so libHostara.so libVLNative.so libQPGrant.so; do
  if [ -e "$bin/$f" ]; then echo "  $f"; fi
done
for f in VLPNS fake-message-server vlpns-call; do
  if [ ! -x "$bin/$f" ]; then echo "missing $bin/$f: build first"; exit 1; fi
done

road=$build/main-road
folders=$road
# The servers this road starts from the build folder are recorded as they
# start (<road>/servers/left-running), apart from what the shell's part
# keeps open: the next road ends them when this one could not (its shell
# was killed).
servers=$road/servers
road_lock "$road"
road_end_left "$servers" "$build"
road_end_left "$road" "$build" "$road"
road_clear "$road"
mkdir -p "$road/VLPNS" "$road/drive" "$road/run" "$road/config" "$servers"
export VORELTA_DRIVE="$road/drive" VORELTA_RUNTIME_DIR="$road/run" VORELTA_CONFIG_DIR="$road/config"

# The step that runs; a road that ends early names it.
step="the start"
begin() {  # <step>
  step=$1
  echo "== $1"
}
# The step failed: says what went wrong and ends the road.
fail() {  # <what>
  echo "  $*"
  exit 1
}

pids=()
finish() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$status" != 0 ]; then echo "== the road FAILED at the step: $step"; fi
  exit "$status"
}
trap finish EXIT

echo
begin "fake message server"
# The server checks the identity of the road's two consumers.
cat >"$road/server.json" <<JSON
{"consumers":[{"appId":"demo-app","appSecret":"demo-secret","mac":"00-11-22-33-44-55"},
              {"appId":"demo-app","token":"demo-token"}]}
JSON
"$bin/fake-message-server" --messages 3 --script "$road/server.json" >"$road/server.out" 2>&1 &
pids+=($!)
road_keep "$servers" $! "$bin/fake-message-server"
road_wait 120 grep -q "listening on" "$road/server.out" 2>/dev/null || true
url=$(sed -n 's/^listening on //p' "$road/server.out")
[ -n "$url" ] || fail "the fake server did not start: $(cat "$road/server.out")"
echo "  $url with 3 demo messages and one whose id is above 2^32 (4294967304)"

begin "VLPNS in $road/VLPNS"
cp "$bin/VLPNS" "$road/VLPNS/"
printf '[system]\r\nisInit=1\r\nhost=%s\r\nfilehost=%s\r\n' "$url" "$url" >"$road/VLPNS/config.ini"
"$road/VLPNS/VLPNS" &
pids+=($!)

# A guest consumer polled every 5 s, alive for 60 s from its heartbeat.
appId=demo-app mac=00-11-22-33-44-55
id=$(printf '%s' "$appId$mac" | md5sum | cut -c1-32)
now=$(python3 -c 'import time; t=time.time(); print(25569 + (t + time.localtime(t).tm_gmtoff) / 86400)')
cat >"$road/consumer.json" <<JSON
{"AppId":"$appId","Area":"4400","EventPlan":5,"Timeout":60,"LastFetchTime":$now,"RegisterType":2,"RceiverType":"","Receivers":"[]","UniRegID":"$id","Mac":"$mac","AppSecret":"demo-secret"}
JSON
begin "SETCONFIG consumer $id"
"$bin/vlpns-call" call SETCONFIG AccountType=2 "Consumer=@$road/consumer.json" >"$road/setconfig.out"
sed 's/^/  /' "$road/setconfig.out"
grep -q '^Success=true' "$road/setconfig.out" || fail "the service did not take the consumer"
begin "HTTPFETCH"
"$bin/vlpns-call" call HTTPFETCH "Consumer=$id" >"$road/httpfetch.out"
sed 's/^/  /' "$road/httpfetch.out"
grep -q '^Success=true' "$road/httpfetch.out" || fail "the service did not fetch"
begin "stored in $road/VLPNS/data/$id/data.db"
"$bin/vlpns-call" dump "$road/VLPNS/data/$id/data.db" >"$road/stored.out"
sed 's/^/  /' "$road/stored.out"
grep -q 4294967304 "$road/stored.out" || fail "the fetched messages were not stored (no message 4294967304)"

# The same road as a host program takes it: through the client library,
# which lies beside the service and talks to it over the pipe.
begin "the client library, as the desktop shell uses it"
cp "$bin/libVLPNSApi.so" "$road/VLPNS/"
"$bin/vlpnsapi_demo" "$road/VLPNS/libVLPNSApi.so" demo-app 4400 demo-user demo-token | sed 's/^/  /'
sleep 0.3  # the server reports refusals every 200 ms
if grep -q '^refused:' "$road/server.out"; then
  echo "  the fake message server refused requests:"
  grep '^refused:' "$road/server.out" | sed 's/^/  /'
  exit 1
fi

# The browser framework started as the shell starts it, by the example
# host: its demo page calls the host synchronously and asynchronously and
# shows the answers; the page's DOM state and a screenshot come back.
begin "the browser framework libHostara.so in a real window (example host)"
if [ -x "$bin/hostara-host" ] && [ -e "$bin/libHostara.so" ]; then
  mkdir -p "$road/hostara"
  cp "$bin/libHostara.so" "$road/hostara/"
  run_host=()
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then run_host=(xvfb-run -a); fi
  # (Ctrl-C ends the host and the road: see road_bounded)
  QTWEBENGINE_DISABLE_SANDBOX=1 road_bounded 120 "$road/hostara/host.out" "${run_host[@]}" "$bin/hostara-host" \
    "$road/hostara/libHostara.so" --pages "$here/hostara-host/demo" --shot "$road/hostara/demo-window.png" \
    --end terminate || { echo "  the example host failed:"; tail -20 "$road/hostara/host.out"; exit 1; }
  grep -E '^(SPLASH|FORM|SYNC|ANSWER|DOM|SHOT):' "$road/hostara/host.out" | sed 's/^/  /' ||
    fail "the example host reported nothing"
  grep -q '^SHOT:' "$road/hostara/host.out" || fail "the example host took no picture of its window"
fi

# The native-method plug-in as the framework loads it: a few page verbs
# with their arguments as request headers.
begin "the native-method plug-in through the framework's native scheme"
if [ -x "$bin/vlnative-call" ] && [ -e "$bin/libVLNative.so" ]; then
  mkdir -p "$road/plugin"
  cp "$bin/libVLNative.so" "$road/plugin/"
  "$bin/vlnative-call" "$road/plugin/libVLNative.so" getUrlParams 'url=?a=1&b=x%2520y' | sed 's/^/  /'
  "$bin/vlnative-call" "$road/plugin/libVLNative.so" SetAreaCode value=4401 | sed 's/^/  /'
  "$bin/vlnative-call" "$road/plugin/libVLNative.so" RunFileDialog type=open acceptTypes='*.txt' callback=onFiles | sed 's/^/  /'
  # A verb the plug-in does not have, asked on purpose: it refuses it.
  echo "  a verb the plug-in does not have, on purpose (expected: 404 not found):"
  "$bin/vlnative-call" "$road/plugin/libVLNative.so" Nothing >"$road/plugin/nothing.out" || true
  sed 's/^/    /' "$road/plugin/nothing.out"
  grep -q '^status: 404' "$road/plugin/nothing.out" || fail "the plug-in did not refuse the verb it does not have"
  # A download from a small demo file server, watched through its page
  # callbacks; a first run cut short leaves its side files, the next one
  # resumes from them.
  if [ -x "$bin/demo-file-server" ]; then
    begin "a download through the plug-in: cut short, then resumed"
    head -c 8388608 /dev/urandom >"$road/demo.bin"
    "$bin/demo-file-server" --port 0 --file demo.bin="$road/demo.bin" --delay-ms 25 >"$road/files.out" 2>&1 &
    fpid=$!
    pids+=("$fpid")
    road_keep "$servers" "$fpid" "$bin/demo-file-server"
    road_wait 120 grep -q '^port' "$road/files.out" 2>/dev/null || true
    grep -q '^port' "$road/files.out" || fail "the demo file server did not start: $(cat "$road/files.out")"
    furl="http://127.0.0.1:$(awk '/^port/{print $2}' "$road/files.out")/demo.bin"
    dl=(Download url="$furl" filename="$road/downloads/demo.bin" onProgress=onProgress onDone=onDone --wait=onDone)
    # (bounded as the example host is, so that Ctrl-C reaches it)
    road_bounded 2 "$road/download1.out" "$bin/vlnative-call" "$road/plugin/libVLNative.so" "${dl[@]}" || true
    echo "  cut short after 2 s: $(stat -c %s "$road/downloads/demo.bin.tmp" 2>/dev/null || echo 0) bytes in demo.bin.tmp"
    "$bin/vlnative-call" "$road/plugin/libVLNative.so" "${dl[@]}" >"$road/download2.out"
    { grep -o '"downloadedSize":[0-9]*,"progress":"[0-9.]*"' "$road/download2.out" || true; } | awk 'NR <= 3' |
      sed 's/^/  progress /'
    grep -o 'onDone({.*})' "$road/download2.out" | sed 's/^/  /' || fail "the download did not call onDone"
    cmp -s "$road/demo.bin" "$road/downloads/demo.bin" || fail "the downloaded file differs from the served one"
    echo "  the downloaded file equals the served one"
    kill "$fpid" 2>/dev/null || true
  fi
fi

# The desktop shell is started as users start it: through the environment
# chooser Dorv beside it, in a demo program folder whose page is served from
# 127.0.0.1. This road's drive table has no portable disk, so Dorv asks
# nothing and starts the shell in the installed environment. With a desktop
# the shell's window stays open; on a virtual display the page's answers,
# its DOM state and the path of its window's picture are printed.
begin "the desktop shell Vantrel, started through the environment chooser Dorv"
: >"$road/drive/.drives.ini"
"$here/shell-demo/shell-road.sh" "$build" "$road"

begin "the upgrade library libQPGrant.so against a fake upgrade server"
if [ -e "$bin/libQPGrant.so" ] && [ -x "$bin/QPGrantDriver" ] && [ -x "$bin/FakeVoreltabgup" ] &&
   [ -x "$bin/fake-upgrade-server" ]; then
  host="$road/upgrade-host"
  mkdir -p "$host" "$road/drive/Vorelta/QPEnvUpdate"
  cp "$bin/libQPGrant.so" "$bin/QPGrantDriver" "$host/"
  # The tests' stand-in service, which records the commands it receives.
  cp "$bin/FakeVoreltabgup" "$host/Voreltabgup"
  printf 'package-1001' >"$road/package.dat"
  uport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  md5=$(printf 'package-1001' | md5sum | cut -c1-32)
  printf '<P CODE="1001" HAS_UPDATE="1" FORCED="0" SIZE="12" START_VERSION="V01.0.001" END_VERSION="V01.0.002" MD5="%s" DOWNLOAD_TYPE="0" INSTALL_TYPE="1" UPDATEURL="http://127.0.0.1:%s/p/1001.dat" OTHERURL=""></P>' \
    "$md5" "$uport" >"$road/items.xml"
  "$bin/fake-upgrade-server" --port "$uport" --items "$road/items.xml" --file /p/1001.dat="$road/package.dat" \
    >"$road/upgrade-server.out" 2>&1 &
  pids+=($!)
  road_keep "$servers" $! "$bin/fake-upgrade-server"
  road_wait 120 grep -q "listening on" "$road/upgrade-server.out" 2>/dev/null || true
  grep -q "listening on" "$road/upgrade-server.out" ||
    fail "the fake upgrade server did not start: $(cat "$road/upgrade-server.out")"
  printf '<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>5000</TIMEOUT><COMMUNTYPE>3</COMMUNTYPE><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>%s</PORT><SERVERACTION>sqsj/service</SERVERACTION></S></SERVERS></COMMUNICATION></COMMUNICATIONS></R>' \
    "$uport" >"$host/MainCommunication.ncc"
  printf 'init\t\ncheck\t9132\t1001=V01.0.001\tSWJG_DM=13201;\nonline\t9132\t1001=V01.0.001\tQPGrantDriver\tSWJG_DM=13201;ShowUpdateUI=0;\nfinal\n' \
    >"$host/script.txt"
  "$host/QPGrantDriver" "$host/libQPGrant.so" "$host/script.txt" "$host/out.txt"
  awk -F'\t' '{ printf "  %-7s result %s%s\n", $1, $2, ($4 != "" ? "  update list " $4 : "") }' "$host/out.txt"
  # Every call succeeded (0), the check found the offered update.
  [ "$(cut -f1,2 "$host/out.txt" | tr '\t\n' ' ,')" = "init 0,check 0,online 0,final 0," ] ||
    fail "a call of the upgrade library failed (each should give 0)"
  grep -q '/p/1001.dat' "$host/out.txt" || fail "the update check did not list the offered update"
  echo "  cached addresses ($road/drive/Vorelta/mrtqvdtemp/updateCache.json):"
  python3 -c 'import json,sys
urls = [(r["regId"], p["code"], u) for r in json.load(open(sys.argv[1])) for p in r["productInfos"] for u in p["urlInfos"]]
for reg, code, u in urls: print("   ", reg, code, u["startVer"], "->", u["endVer"], u["url"])
sys.exit(0 if urls else 1)' "$road/drive/Vorelta/mrtqvdtemp/updateCache.json" || fail "the library cached no address"
  [ -s "$host/received.txt" ] || fail "the update service received no command"
  echo "  commands the update service received:"
  sed 's/^/    /' "$host/received.txt"
fi

begin "the update service Voreltabgup installs an update the library hands over"
if [ -e "$bin/libQPGrant.so" ] && [ -x "$bin/QPGrantDriver" ] && [ -x "$bin/Voreltabgup" ] &&
   [ -x "$bin/fake-upgrade-server" ] && command -v 7zz >/dev/null; then
  uhost="$road/update-host"
  mkdir -p "$uhost/bin" "$road/update-package"
  cp "$bin/libQPGrant.so" "$bin/QPGrantDriver" "$bin/Voreltabgup" "$uhost/"
  printf 'demo app 1.0.001\n' >"$uhost/bin/app.txt"
  printf '[INFO]\r\nPRODUCTINFO=1001=V01.0.001\r\nNSRSBH=9132\r\n' >"$uhost/client.ini"
  # The package: a new app.txt, the client's new version, and a client
  # script that, started again after the install, only logs in and out.
  pkg="$road/update-package"
  printf 'demo app 1.0.002\n' >"$pkg/app.txt"
  printf '[INFO]\r\nPRODUCTINFO=1001=V01.0.002\r\nNSRSBH=9132\r\n' >"$pkg/client.ini"
  printf 'init\t\nfinal\n' >"$pkg/script.txt"
  entry() { printf '<UPDATE_FILE_MXXX><XH>%s</XH><SOURCEFILE>%s</SOURCEFILE><NEWFILE>%s</NEWFILE><ACTION>Replace</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>' "$1" "$2" "$3"; }
  { printf '<?xml version="1.0" encoding="UTF-8"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>9132</NSRSBH><OLDVERSION>V1.0.001</OLDVERSION><NEWVERSION>V1.0.002</NEWVERSION><FILECOUNT>3</FILECOUNT></UPDATE_FILE_BTXX>'
    entry 1 'app.txt' 'bin\app.txt'; entry 2 client.ini client.ini; entry 3 script.txt script.txt
    printf '</UPDATE>\n'; } >"$pkg/update.xml"
  (cd "$pkg" && 7zz a -bd -bso0 -bsp0 -y "$road/1001.7z" update.xml app.txt client.ini script.txt)
  uport2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '<P CODE="1001" HAS_UPDATE="1" FORCED="0" SIZE="%s" START_VERSION="V01.0.001" END_VERSION="V01.0.002" MD5="%s" DOWNLOAD_TYPE="0" INSTALL_TYPE="1" UPDATEURL="http://127.0.0.1:%s/p/1001.7z" OTHERURL=""></P>' \
    "$(stat -c %s "$road/1001.7z")" "$(md5sum "$road/1001.7z" | cut -c1-32)" "$uport2" >"$road/update-items.xml"
  "$bin/fake-upgrade-server" --port "$uport2" --items "$road/update-items.xml" --file /p/1001.7z="$road/1001.7z" \
    >"$road/update-server.out" 2>&1 &
  pids+=($!)
  road_keep "$servers" $! "$bin/fake-upgrade-server"
  road_wait 120 grep -q "listening on" "$road/update-server.out" 2>/dev/null || true
  grep -q "listening on" "$road/update-server.out" ||
    fail "the fake upgrade server did not start: $(cat "$road/update-server.out")"
  printf '<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>5000</TIMEOUT><COMMUNTYPE>3</COMMUNTYPE><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>%s</PORT><SERVERACTION>sqsj/service</SERVERACTION></S></SERVERS></COMMUNICATION></COMMUNICATIONS></R>' \
    "$uport2" >"$uhost/MainCommunication.ncc"
  printf 'init\t\nregbg\t%s/\tdemo-app\t%s/client.ini\t\nonline\t9132\t1001=V01.0.001\tdemo-app\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID=1001;\nfinal\n' \
    "$uhost" "$uhost" >"$uhost/script.txt"
  echo "  app.txt before: $(cat "$uhost/bin/app.txt")"
  # The client asks for the update online; the service stops it for the
  # install and starts it again afterwards.
  { "$uhost/QPGrantDriver" "$uhost/libQPGrant.so" "$uhost/script.txt" "$uhost/out.txt" || true; } 2>/dev/null
  # The client's last run has ended and no service runs (bounded against
  # a hang, as the example host is).
  updated() { grep -q '^final' "$uhost/out.txt" 2>/dev/null && [ -z "$(road_pids_of "$uhost/Voreltabgup")" ]; }
  ended=0
  if road_wait 120 updated; then ended=1; fi
  record=$(cd "$uhost" && ls update_1001_*.xml 2>/dev/null || true)
  echo "  app.txt after:  $(cat "$uhost/bin/app.txt")"
  echo "  install record: ${record:-none}"
  echo "  upgrade queue:  $(grep -h '^1001=' "$uhost/QPUpdate.ini" 2>/dev/null || true)"
  echo "  client runs:    $(cut -f1,2 "$uhost/out.txt" 2>/dev/null | tr '\t\n' ' ,')"
  [ "$ended" = 1 ] || fail "the client or the update service did not end within 120 s"
  [ "$(cat "$uhost/bin/app.txt")" = "demo app 1.0.002" ] || fail "the update service did not install the new app.txt"
  [ -n "$record" ] || fail "the update service wrote no install record"
fi

# The guide overlay over the fake desktop on a virtual display.
begin "the guide overlay Lumivar over the fake desktop"
if [ -x "$bin/Lumivar" ]; then
  "$here/guide-demo/guide-road.sh" "$build"
fi

# The installer's road, in a drive root of its own.
if [ -x "$bin/Tendrix" ]; then
  echo
  begin "installer road"
  "$here/installer-road.sh" "$build"
  folders+=" and $(cd "$build" && pwd)/installer-road"
fi

step="the end"
echo
echo "== the road passed; its folders: $folders"
