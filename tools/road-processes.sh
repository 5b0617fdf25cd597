# The processes a road leaves running, for the roads to source.
#
# A road on a desktop leaves the shell's window open, and with it the
# programs the window needs. Their pids are kept in <road>/left-running, a
# line "<pid> <program>" each, so that the next road ends them before it
# deletes the folders they run in, and the road can name each one.

# The program a running process was started as (its first argument), or
# nothing when no such process runs.
road_program_of() {  # <pid>
  [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1
}

# Records a running process as left by this road.
road_keep() {  # <road> <pid>
  local program
  program=$(road_program_of "$2") || true
  if [ -n "$program" ]; then printf '%s %s\n' "$2" "$program" >>"$1/left-running"; fi
}

# Names, one a line, the recorded processes that still run their program.
road_left() {  # <road>
  local pid program
  [ -f "$1/left-running" ] || return 0
  while read -r pid program; do
    if [ "$(road_program_of "$pid" || true)" = "$program" ]; then echo "$pid $program"; fi
  done <"$1/left-running" | sort -u
}

# Ends what the last road left (a pid now running another program is left
# alone), waits for the end (SIGKILL after 10 s), and forgets the list.
road_end_left() {  # <road>
  local pid program pids=()
  while read -r pid program; do
    echo "  ending $program (pid $pid), left running by the last road"
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done < <(road_left "$1")
  for _ in $(seq 100); do
    local running=0
    for pid in "${pids[@]}"; do if kill -0 "$pid" 2>/dev/null; then running=1; fi; done
    [ "$running" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$1/left-running"
}
