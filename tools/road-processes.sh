# The processes a road leaves running, for the roads to source.
#
# A road on a desktop leaves the shell's window open, and with it the
# programs the window needs. They are kept in <road>/left-running, a line
# "<pid> <program>" each (the program file the road started, its links
# resolved), so that the road can name each one and the next road ends them
# before it deletes the folders they run in. A process is known by the
# program file it runs (/proc/<pid>/exe), compared as text with that path:
# what it was started with may still be the shell that starts it, and a
# path read as a pattern misses folders whose names hold pattern signs.

# A path with the links in it resolved (as far as its folders exist).
road_resolved() {  # <path>
  readlink -m -- "$1"
}

# The program file a process runs, as the system names it (links resolved;
# a file deleted or replaced since it started by its path), or nothing when
# none runs under that pid or it has ended (also when it waits to be
# reaped).
road_program_of() {  # <pid>
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 0
  printf '%s\n' "${exe% (deleted)}"
}

# Every running process whose program file can be read, a line
# "<pid> <program>" each.
road_processes() {
  local dir exe
  # (find fails for the processes of which it cannot read the link)
  { find /proc/[0-9]* -maxdepth 1 -name exe -printf '%h %l\n' 2>/dev/null || true; } | while read -r dir exe; do
    if [ -n "$exe" ]; then printf '%s %s\n' "${dir#/proc/}" "${exe% (deleted)}"; fi
  done
}

# The pids, one a line, of the processes running <program>.
road_pids_of() {  # <program>
  local want pid exe
  want=$(road_resolved "$1")
  road_processes | while read -r pid exe; do
    if [ "$exe" = "$want" ]; then echo "$pid"; fi
  done
}

# The running processes whose program file lies in one of <folder>s, a line
# "<pid> <program>" each: a program the road started there, or one a user
# started there again by hand.
road_processes_in() {  # <folder>...
  local folders=() folder pid exe
  for folder in "$@"; do folders+=("$(road_resolved "$folder")"); done
  road_processes | while read -r pid exe; do
    for folder in "${folders[@]}"; do
      case $exe in "$folder"/*) echo "$pid $exe"; break ;; esac
    done
  done
}

# Records a process this road leaves running as <program>, the program file
# the road started it with (the pid may still run the shell that starts it).
road_keep() {  # <road> <pid> <program>
  printf '%s %s\n' "$2" "$(road_resolved "$3")" >>"$1/left-running"
}

# Names, one a line "<pid> <program>", the recorded processes that still run
# their program, a program that lies in <road> or in <build>. A line
# without a positive pid and a program names none; nor does one whose
# program lies elsewhere (a record copied from another checkout).
road_left() {  # <road> <build>
  local pid program mine
  [ -f "$1/left-running" ] || return 0
  mine=("$(road_resolved "$1")" "$(road_resolved "${2:?build folder}")")
  while read -r pid program; do
    case $program in "${mine[0]}"/* | "${mine[1]}"/*) ;; *) continue ;; esac
    if [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] && [ "$(road_program_of "$pid")" = "$program" ]; then
      echo "$pid $program"
    fi
  done <"$1/left-running" | sort -u
}

# Ends the processes named on the input, a line "<pid> <program>" each,
# saying why (<why>), and waits for their end: SIGKILL after 10 s, then
# another 10 s. A pid that runs another program by then is left alone.
# Fails when one still runs.
road_end() {  # <why>
  local pid program pids=() programs=() i running signal
  while read -r pid program; do
    echo "  ending $program (pid $pid), $1"
    if kill "$pid" 2>/dev/null; then pids+=("$pid") programs+=("$program"); fi
  done
  road_end_running() {
    running=()
    for i in "${!pids[@]}"; do
      if [ "$(road_program_of "${pids[$i]}")" = "${programs[$i]}" ]; then running+=("$i"); fi
    done
    [ ${#running[@]} = 0 ]
  }
  for signal in KILL ""; do
    road_wait 10 road_end_running && return 0
    [ -n "$signal" ] || break
    for i in "${running[@]}"; do kill "-$signal" "${pids[$i]}" 2>/dev/null || true; done
  done
  for i in "${running[@]}"; do echo "  ${programs[$i]} (pid ${pids[$i]}) did not end"; done
  return 1
}

# Ends what the last road on <road> of <build> left (its record) and every
# process whose program lies in one of <folder>s, the folders the road is
# about to delete, waits for their end and forgets the record. Fails when
# one still runs.
road_end_left() {  # <road> <build> [<folder>...]
  local road=$1 build=${2:?build folder}
  shift 2
  road_left "$road" "$build" | road_end "left running by the last road" || return 1
  if [ $# -gt 0 ]; then road_processes_in "$@" | road_end "running from the road's folders" || return 1; fi
  rm -f "$road/left-running"
}

# The start time of process <pid> (in clock ticks since the machine
# started), or nothing when none runs under that pid (also when it has
# ended and waits to be reaped). A pid and its start time name one process:
# a pid used again starts later.
road_started() {  # <pid>
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The fields after the program's name: state, parent, ... (the name, in
  # parentheses, may hold spaces).
  read -r -a stat <<<"${stat##*) }"
  case ${stat[0]} in Z | X) return 0 ;; esac
  echo "${stat[19]}"
}

# Whether <pid> is this shell or one of its ancestors.
road_ancestor() {  # <pid>
  local pid=$$ line
  while [ "$pid" -gt 1 ] 2>/dev/null; do
    [ "$pid" != "$1" ] || return 0
    line=
    { while read -r line && [ "${line%%:*}" != PPid ]; do :; done <"/proc/$pid/status"; } 2>/dev/null || return 1
    [ "${line%%:*}" = PPid ] || return 1
    pid=${line##*[[:space:]]}
  done
  return 1
}

# Takes the lock of <road> (<road>/.lock) for as long as this road's shell
# runs, or says that a road is running there and ends. The lock names the
# road holding it (its shell's pid and start time), so that nothing else
# holds it: what the road starts, and what outlives it on purpose, holds no
# lock, and a road whose shell ended, even killed with SIGKILL, holds none
# (the next road takes it and ends what that one left). A road started by
# the road holding the lock (its shell an ancestor of this one) runs under
# it. The next road deletes <road>'s content but not its lock.
road_lock() {  # <road>
  local lock holder=() started fd
  mkdir -p "$1"
  lock=$(road_resolved "$1/.lock")
  # The record is read and written under a file lock, held for this alone.
  exec {fd}>>"$lock"
  if ! flock -w 10 "$fd"; then
    exec {fd}>&-
    echo "the lock $lock is busy: this road ends"
    exit 1
  fi
  read -r -a holder <"$lock" || true
  started=
  if [ ${#holder[@]} = 2 ] && [[ ${holder[0]} =~ ^[1-9][0-9]{0,9}$ ]]; then started=$(road_started "${holder[0]}"); fi
  if [ -n "$started" ] && [ "$started" = "${holder[1]}" ]; then
    if ! road_ancestor "${holder[0]}"; then
      exec {fd}>&-
      echo "a road is running in $1: this one ends (one road at a time)"
      exit 1
    fi
  else
    printf '%s %s\n' "$$" "$(road_started $$)" >"$lock"
  fi
  exec {fd}>&-
}

# Deletes what <road> holds but its lock.
road_clear() {  # <road>
  find "$1" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf -- {} +
}

# Waits until <command> succeeds, checking it every 0.1 s, for at most
# <seconds> from now: the bound is a deadline, however long each check
# takes on a busy machine. Fails when the deadline passes first.
road_wait() {  # <seconds> <command> [<arg>...]
  local deadline
  # (EPOCHREALTIME in microseconds; its decimal sign follows the locale)
  deadline=$((10#${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  shift
  until "$@"; do
    [ "$((10#${EPOCHREALTIME//[!0-9]/}))" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# A folder as an absolute path: a relative one is taken from the current
# folder, now (links are kept, "." and ".." taken out).
road_absolute() {  # <folder>
  realpath -ms -- "$1"
}

# Ctrl-C (SIGINT) or SIGTERM ends the road with 130 at any step: once the
# command in the foreground ends (a program that takes Ctrl-C itself, such
# as python, does not end the road on its own), and at once in a wait of
# road_bounded. The road's exit trap ends what it started.
road_signals() {
  trap 'exit 130' INT TERM
}

# Runs <command> with a time limit in the background, its output (standard
# output and error) into <output>, and waits for it, so that SIGINT and
# SIGTERM reach it: timeout puts its command in a process group of its own,
# which a terminal's Ctrl-C does not reach. On a signal the command's group
# ends and the road ends with 130 (its closing lines go where the road's
# output goes, not into <output>).
road_bounded() {  # <seconds> <output> <command> [<arg>...]
  local seconds=$1 output=$2 road_bounded_pid road_bounded_signal="" status=0 traps
  shift 2
  traps=$(trap -p INT TERM)
  timeout "$seconds" "$@" >"$output" 2>&1 &
  road_bounded_pid=$!
  # (The wait returns on the signal; the road ends after it, not in the
  # trap, so that its exit traps see the road's status.)
  trap 'road_bounded_signal=1; kill -TERM "$road_bounded_pid" 2>/dev/null || true' INT TERM
  wait "$road_bounded_pid" || status=$?
  trap - INT TERM
  eval "$traps"
  if [ -n "$road_bounded_signal" ]; then
    wait "$road_bounded_pid" || true
    exit 130
  fi
  return $status
}
