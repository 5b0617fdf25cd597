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
# their program. A line without a positive pid and a program names none.
road_left() {  # <road>
  local pid program
  [ -f "$1/left-running" ] || return 0
  while read -r pid program; do
    if [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] && [ -n "$program" ] && [ "$(road_program_of "$pid")" = "$program" ]; then
      echo "$pid $program"
    fi
  done <"$1/left-running" | sort -u
}

# Ends the processes named on the input, a line "<pid> <program>" each,
# saying why (<why>), and waits for their end: SIGKILL after 10 s, then
# another 10 s. A pid that runs another program by then is left alone.
# Fails when one still runs.
road_end() {  # <why>
  local pid program pids=() programs=() i running
  while read -r pid program; do
    echo "  ending $program (pid $pid), $1"
    if kill "$pid" 2>/dev/null; then pids+=("$pid") programs+=("$program"); fi
  done
  for signal in KILL ""; do
    for _ in $(seq 100); do
      running=()
      for i in "${!pids[@]}"; do
        if [ "$(road_program_of "${pids[$i]}")" = "${programs[$i]}" ]; then running+=("$i"); fi
      done
      [ ${#running[@]} = 0 ] && return 0
      sleep 0.1
    done
    [ -n "$signal" ] || break
    for i in "${running[@]}"; do kill "-$signal" "${pids[$i]}" 2>/dev/null || true; done
  done
  for i in "${running[@]}"; do echo "  ${programs[$i]} (pid ${pids[$i]}) did not end"; done
  return 1
}

# Ends what the last road left (its record) and every process whose program
# lies in one of <folder>s, the folders the road is about to delete, waits
# for their end and forgets the record. Fails when one still runs.
road_end_left() {  # <road> [<folder>...]
  local road=$1
  shift
  road_left "$road" | road_end "left running by the last road" || return 1
  if [ $# -gt 0 ]; then road_processes_in "$@" | road_end "running from the road's folders" || return 1; fi
  rm -f "$road/left-running"
}
