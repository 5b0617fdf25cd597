#!/usr/bin/env bash
# The desktop shell's part of the main road: shell-road.sh <build> <road>.
# Makes the demo program folder <road>/shell (the demo configurations, the
# splash picture, Vantrel, the environment chooser Dorv, libHostara.so and
# the demo account module), serves the demo pages on 127.0.0.1 and starts the
# shell through Dorv, as users start it. The page asks the shell for
# appKey, sys.Status, sys.Enc and sys.Dec, shows the answers, keeps its DOM
# state in the PageState configuration and takes a picture of its window.
# Then the shell's business actions: the message service VLPNS and its
# client library in <road>/drive/Vorelta/VLPNS/ (with a fake message server of
# their own and a runtime folder of their own), the page reads its messages
# (MessageNotify brings the server's), signs in as the demo user and shows
# app.appinfor; the road hands a login over with vlhandover and the page
# shows the UserLoginNotify it gets; the hand-over example the road prints
# for another terminal is run as printed and must be taken (100) as well.
# What the page reports is printed, and each answer decides: one that is
# missing or wrong ends the road with a line that names its step (and what
# the road started ends with it), as does Ctrl-C (exit status 130).
#   - with a desktop (DISPLAY or WAYLAND_DISPLAY): the window stays open for
#     the user, its page server, message server and message service with it;
#     the road names them, and the next road ends them, and whatever runs
#     from the demo program folder or the message service's folder (see
#     road-processes.sh), before it deletes those folders;
#   - else on a virtual display (xvfb-run): waits for the page's report,
#     prints it, the DOM state and the picture's path, and ends the shell.
# The road's drive is <road>/drive, whatever drive the terminal exports: the
# road ends and deletes nothing outside <road> (the main road, whose drive
# that is, hands its road folder over). One road runs at a time on <road>.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../road-processes.sh"

if [ "${1:-}" = "--inside" ]; then
  inside=1
  shift
else
  inside=0
fi
build=$(cd "${1:?build folder}" && pwd)
road=$(road_absolute "${2:?road folder}")
road_signals
bin="$build/bin"
shell="$road/shell"
# The shell and its message service share the road's drive (the main
# road's, which is <road>/drive too).
export VORELTA_DRIVE="$road/drive"
service="$VORELTA_DRIVE/Vorelta/VLPNS"
export QTWEBENGINE_DISABLE_SANDBOX=1
# The shell's message service has a runtime folder of its own: the main
# road's service, serving another folder, keeps running in the road's.
export VORELTA_RUNTIME_DIR="$road/shell-run"

# The step failed: says what went wrong and ends the road.
fail() {  # <what>
  echo "  the shell road failed: $*"
  exit 1
}

wait_report() {  # <pages output> <seconds> [report name]
  road_wait "$2" grep -q "^REPORT ${3:-main} " "$1"
}

# The values of <key>s in the page's first report <report name> ("" for
# one it lacks), into the array report.
report_values() {  # <pages output> <report name> <key>...
  local out=$1 name=$2
  shift 2
  report=()
  mapfile -d '' -t report < <(grep -m1 "^REPORT $name " "$out" | cut -d' ' -f3- | python3 -c '
import json, sys
r = json.load(sys.stdin)
for k in sys.argv[1:]: sys.stdout.write(str(r.get(k, "")) + "\0")' "$@" || true)
  while [ ${#report[@]} -lt $# ]; do report+=(""); done
}

# Each <answer> a JSON text for which the Python expression <test> on its
# value v holds; prints the <failure> of the first that is not (one that is
# no JSON text is not).
json_check() {  # <answer> <test> <failure> [<answer> <test> <failure>]...
  python3 -c 'import json, sys
args = sys.argv[1:]
for answer, test, failure in zip(args[0::3], args[1::3], args[2::3]):
    try: ok = eval(test, {"v": json.loads(answer)})
    except Exception: ok = False
    if not ok:
        print(failure)
        break' "$@"
}

# The application id of the demo program folder, as the shell reads it.
app_id() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["EnviParams"]["AppID"])' "$shell/Config/EnviParams.cfg"
}

# The login the road hands over: the demo user's account, as another
# program of the product hands it over (a token and loginInfo.accountId).
handover_text='{"token":"demo-handover-token","loginInfo":{"accountId":"10001","userName":"演示用户"}}'

# The hand-over from another terminal: with the road's runtime folder and
# drive, the shell that stays open takes it.
handover_example() {
  printf "VORELTA_RUNTIME_DIR=%q VORELTA_DRIVE=%q %q %q '%s'" "$VORELTA_RUNTIME_DIR" "$VORELTA_DRIVE" \
    "$bin/vlhandover" "$(app_id)" "$handover_text"
}
handover_answers="100 taken; refused: 202 not a JSON object, 203 no token, 204 no loginInfo object,\
 205 no loginInfo.accountId, 206 the account module did not take it (another account is signed in)"

# The page's messages and login, the hand-over and the page's answer to it.
business_road() {  # <pages output>
  local out=$1
  wait_report "$out" 60 messages || fail "no MessageNotify reached the page"
  local report=() messages why
  report_values "$out" messages biz messages
  messages=${report[1]}
  echo "  MessageNotify of ${report[0]} to the guest, from the service's background pull:"
  python3 -c 'import json, sys
for row in json.loads(sys.argv[1]): print("    " + str(row))' "$messages" 2>/dev/null || echo "    $messages"
  wait_report "$out" 60 login || fail "the page did not sign in"
  report_values "$out" login stored login appinfor
  echo "  msg.GetMessage before the login: ${report[0]} stored message(s)"
  echo "  app.login demo: ${report[1]}"
  echo "  app.appinfor:   ${report[2]}"
  why=$(json_check "$messages" 'isinstance(v, list) and len(v) > 0' "MessageNotify: no message reached the page" \
    "${report[0]}" 'isinstance(v, int) and v >= 0' "msg.GetMessage: no count of stored messages" \
    "${report[1]}" 'isinstance(v, dict) and v.get("Logined") is True' "app.login demo: the demo user was not signed in" \
    "${report[2]}" 'isinstance(v, dict) and bool(v.get("appId"))' "app.appinfor: no application id")
  [ -z "$why" ] || fail "$why"
  local appId answer
  appId=$(app_id)
  answer=$("$bin/vlhandover" "$appId" "$handover_text" || true)
  echo "  hand-over of account 10001 to $appId by vlhandover: answer $answer"
  [ "$answer" = 100 ] || fail "the shell did not take the hand-over"
  wait_report "$out" 30 handover || fail "the page got no UserLoginNotify"
  # The example printed for another terminal, run as printed, in a shell
  # that has neither of the road's folders.
  local example
  example=$(env -u VORELTA_RUNTIME_DIR -u VORELTA_DRIVE bash -c "$(handover_example)" 2>&1 || true)
  echo "  the hand-over example for another terminal: answer $example"
  [ "$example" = 100 ] || fail "the shell did not take the hand-over example"
  report_values "$out" handover user shot
  echo "  UserLoginNotify: ${report[0]}"
  echo "  screenshot after the hand-over: ${report[1]}"
  [ "${report[0]}" = "account 10001 演示用户, token present" ] ||
    fail "UserLoginNotify: not the account handed over (account 10001 演示用户, token present)"
  [ -n "${report[1]}" ] && [ -s "${report[1]}" ] ||
    fail "the screenshot after the hand-over: no picture in '${report[1]}'"
  echo "  the page's rows in $shell/Config/PageState.ini (Page/Actions):"
  python3 - "$shell/Config/PageState.ini" <<'PY'
import configparser, json, sys
ini = configparser.ConfigParser(interpolation=None)
ini.optionxform = str
ini.read(sys.argv[1], encoding="utf-8")
for row in json.loads(ini.get("Page", "Actions", fallback="[]") or "[]"):
    print("    " + row)
PY
  sleep 0.3  # the message server reports refusals every 200 ms
  if grep -q '^refused:' "$road/shell-messages.out"; then
    echo "  the message server refused requests:"
    grep '^refused:' "$road/shell-messages.out" | sed 's/^/    /'
    fail "the message server refused requests"
  fi
}

# The message service the shell's client library started, and the
# library's message server.
end_messages() {
  road_processes_in "$service" | road_end "the shell's message service" >/dev/null || true
  if [ -f "$road/shell-messages.pid" ]; then kill "$(cat "$road/shell-messages.pid")" 2>/dev/null || true; fi
}

# Starts the shell through Dorv, as users start it, and waits for the demo
# page's report.
start_shell() {
  local status=0
  (cd "$shell" && ./Dorv >>"$road/shell.out" 2>&1) || status=$?
  [ "$status" = 0 ] || fail "the environment chooser Dorv failed (exit $status): $(tail -5 "$road/shell.out")"
  if ! wait_report "$road/shell-pages.out" 120; then
    echo "  the shell's log:"
    find "$shell" -name '*.log' -newer "$shell/MainFest.cfg" -exec tail -5 {} \; 2>/dev/null | sed 's/^/    /'
    fail "the demo page did not report within 120 s"
  fi
}

# The page's first report (its answers, each checked), and its DOM state.
print_report() {  # <pages output>
  local keys=(appKey loadTime initTime enc dec) i report=() why
  report_values "$1" main "${keys[@]}" shot
  for i in "${!keys[@]}"; do printf '  %-9s %s\n' "${keys[$i]}" "${report[$i]}"; done
  echo "  screenshot of the main window: ${report[5]}"
  why=$(json_check "${report[0]}" 'isinstance(v, dict) and all(v.get(k) for k in ("timeStamp", "appKey", "ProductCode"))' \
    "appKey: no signed application key")
  [ -z "$why" ] || fail "$why"
  [[ ${report[1]} =~ ^[0-9]+$ ]] || fail "sys.Status LoadTime: no time"
  [[ ${report[2]} =~ ^[0-9]+$ ]] || fail "sys.Status InitTime: no time"
  [[ ${report[3]} =~ ^[0-9A-F]+$ ]] || fail "sys.Enc: no cipher text (upper-case hexadecimal digits)"
  [ "${report[4]}" = "demo text 演示" ] || fail "sys.Dec: the page's text did not come back (demo text 演示)"
  [ -n "${report[5]}" ] && [ -s "${report[5]}" ] || fail "the screenshot of the main window: no picture in '${report[5]}'"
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
  # The shell first: its client library would start the message service
  # again.
  end_shell() { road_processes_in "$shell" | road_end "the shell" >/dev/null || true; }
  trap 'end_shell; end_messages' EXIT
  start_shell
  print_report "$road/shell-pages.out"
  echo "  == messages, login and hand-over on the page"
  business_road "$road/shell-pages.out"
  exit 0
fi

for f in Vantrel Dorv libHostara.so libVLAccount.so VLAccountUsers.json libVLClassRegistry.so shell-page-server \
         VLPNS libVLPNSApi.so fake-message-server vlprotect vlhandover vlmachineid; do
  if [ ! -e "$bin/$f" ]; then echo "  $bin/$f is not built: no shell road"; exit 0; fi
done
# What the last road left running, and whatever runs from the folders
# about to be made again (a shell or service a user started again by hand
# too), ends first.
road_lock "$road"
road_end_left "$road" "$build" "$shell" "$service"
# A road that fails ends what it started; one that passes on a desktop
# leaves the shell's window open.
kept=0
finish() {
  local status=$?
  if [ "$kept" = 0 ]; then road_end_left "$road" "$build" "$shell" "$service" >/dev/null 2>&1 || true; fi
  exit "$status"
}
trap finish EXIT
rm -rf "$shell"
mkdir -p "$shell"
cp -r "$here/program/." "$shell/"
cp "$bin/Vantrel" "$bin/Dorv" "$bin/libHostara.so" "$bin/libVLAccount.so" "$bin/VLAccountUsers.json" \
   "$bin/libVLClassRegistry.so" "$shell/"
rm -rf "$VORELTA_RUNTIME_DIR"
mkdir -p "$VORELTA_RUNTIME_DIR"
chmod 700 "$VORELTA_RUNTIME_DIR"

# The message server of the shell's consumers: the guest (the message
# application, its secret, this machine's id as the framework publishes it)
# and the demo user's logins, by password and by hand-over.
msgApp=VLDEMO-MSG msgSecret=demo-message-secret
mac=$("$bin/vlmachineid")
cat >"$road/shell-messages.json" <<JSON
{"consumers":[{"appId":"$msgApp","appSecret":"$msgSecret","mac":"$mac"},
              {"appId":"$msgApp","token":"demo-token-10001"},
              {"appId":"$msgApp","token":"demo-handover-token"}]}
JSON
setsid "$bin/fake-message-server" --messages 3 --script "$road/shell-messages.json" >"$road/shell-messages.out" 2>&1 &
echo $! >"$road/shell-messages.pid"
road_keep "$road" $! "$bin/fake-message-server"
road_wait 120 grep -q "listening on" "$road/shell-messages.out" 2>/dev/null || true
murl=$(sed -n 's/^listening on //p' "$road/shell-messages.out")
[ -n "$murl" ] || fail "the message server did not start: $(cat "$road/shell-messages.out")"
rm -rf "$service"
mkdir -p "$service"
cp "$bin/VLPNS" "$bin/libVLPNSApi.so" "$service/"
printf '[system]\r\nisInit=1\r\nhost=%s\r\nfilehost=%s\r\n' "$murl" "$murl" >"$service/config.ini"
# The message application and its secret, stored protected as the shell
# reads it.
python3 - "$shell/Config/DyncConfig.cfg" "$msgApp" "$("$bin/vlprotect" "$msgSecret")" <<'PY'
import json, sys
path, app, key = sys.argv[1:4]
config = json.load(open(path, encoding="utf-8"))
config["MsgCenter"] = {"ProductCode": app, "ProductKey": key}
json.dump(config, open(path, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
echo "  message service in $service, its server $murl (machine id $mac)"

# The page server outlives this script when the window stays open.
setsid "$bin/shell-page-server" --root "$here/pages" >"$road/shell-pages.out" 2>&1 &
server=$!
road_keep "$road" "$server" "$bin/shell-page-server"
road_wait 120 grep -q '^listening on' "$road/shell-pages.out" 2>/dev/null || true
url=$(sed -n 's/^listening on //p' "$road/shell-pages.out")
[ -n "$url" ] || fail "the page server did not start: $(cat "$road/shell-pages.out")"
sed -i -e "s#http://127.0.0.1:8650#$url#" -e "s#/index.html\"#/index.html?actions=1\&shot=$road/shell-window.jpg\"#" "$shell/MainFest.cfg"
echo "  program folder $shell, pages from $url"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  start_shell
  print_report "$road/shell-pages.out"
  echo "  == messages, login and hand-over on the page"
  business_road "$road/shell-pages.out"
  # The shell, and the message service its client library started, which
  # outlives the window.
  for program in "$shell/Vantrel" "$service/VLPNS"; do
    for p in $(road_pids_of "$program"); do road_keep "$road" "$p" "$program"; done
  done
  [ -n "$(road_pids_of "$shell/Vantrel")" ] || fail "no shell of $shell runs: its window did not stay open"
  kept=1
  echo "  the shell's window stays open (close it to end it; the next road ends what is left); left running:"
  road_left "$road" "$build" | sed 's/^/    pid /'
  # A program started from another terminal reaches this shell only with
  # the road's runtime folder and drive.
  echo "  hand-over answers: $handover_answers"
  echo "  to hand a login over from another terminal: $(handover_example)"
else
  xvfb-run -a "$0" --inside "$build" "$road"
fi
