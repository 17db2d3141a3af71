# Keeps programs running as a container's restart policy would, for
# scripts/installation. Source it. A program that ends is reported with its
# status and the last lines of its log, and started again 1 s later, the
# wait doubled up to 30 s while it keeps ending within 10 s of its start.
# A program may follow another (the broker's key watcher its broker): it
# starts right after it and is stopped when it ends.
#
#   supervised ID LABEL LOG START [READY [FOLLOWS [PORT...]]]
#     START: a command that starts the program in the background, its
#     output appended to LOG (it is run with job control on, so that the
#     program has a process group of its own: a Ctrl-C reaches only the
#     caller, which stops the programs in order); READY: a command true once
#     it serves (default: at once); FOLLOWS: the ID it follows; PORTS
#     (HOST:PORT=SETTING) the ports it listens on, named when another
#     program holds one after it ended.
#   supervise_claim FOLDER, supervise_signal ID SIGNAL, supervise_start ID,
#   supervise_tick, supervise_until SECONDS CONDITION, supervise_stop ID...,
#   supervise_stop_rest; supervise_runs ID, supervise_state ID,
#   supervise_output ID, supervise_pid ID, supervise_label ID,
#   supervise_rotate LOG, supervise_say TEXT.
# Each start appends a line with the date to LOG; a LOG that reached
# supervise_log_bytes (10 MiB) becomes LOG.1 (the one before is dropped),
# checked at each start and each tick. What it reports goes to the console
# and, with the date, to supervise_journal when that names a file (rotated
# the same way).

supervise_log_bytes=$((10 * 1024 * 1024))
supervise_journal=
declare -A sv_label=() sv_log=() sv_start=() sv_ready=() sv_follows=() sv_ports=()
declare -A sv_pid=() sv_state=() sv_since=() sv_offset=() sv_delay=() sv_due=() sv_signal=()
sv_ids=()
# The claimed folder's records of the programs running, one file each.
sv_records=

# supervise_claim FOLDER: FOLDER is this script's alone, or it ends with the
# reason and nothing started. A running scripts/installation holds the
# lock FOLDER/installation.lock on its file descriptor 9, which no program
# it starts inherits: the lock ends with the script, and programs an earlier
# start left running (its script killed) are found by their records. Those
# are named with the kill line that stops them (FOLDER/installation.told
# keeps their pids); a start that finds only programs so named, or ones
# already ending, waits up to 30 s for them to end.
supervise_claim() {
  local folder=$1 holder leftovers named end count
  [ -z "$sv_records" ] || return 0
  exec 9>>"$folder/installation.lock"
  # A short wait: a killed script's last short-lived child may hold it still.
  if ! flock -w 3 9; then
    holder=$(cat "$folder/installation.lock")
    echo "$folder is in use: scripts/installation (pid $holder) runs on it; nothing was started, and that one runs on." >&2
    echo "Stop it (Ctrl-C where it runs, or kill $holder) first, or name another folder in RUN_DATA." >&2
    exit 1
  fi
  echo $$ >"$folder/installation.lock"
  sv_records=$folder/running
  leftovers=$(sv_leftovers)
  if [ -n "$leftovers" ] && [ -z "$(sv_named "$leftovers" | sv_not_told "$folder/installation.told")" ]; then
    count=$(wc -l <<<"$leftovers")
    [ "$count" = 1 ] && count="1 program" || count="$count programs"
    echo "Waiting for $count of the previous installation to end (at most 30 s) ..." >&2
    end=$((SECONDS + 30))
    while [ -n "$leftovers" ] && [ "$SECONDS" -lt "$end" ]; do
      sleep 0.5
      leftovers=$(sv_leftovers)
    done
  fi
  # Those ending have no command line any more; a kill does nothing to them.
  named=$(sv_named "$leftovers")
  if [ -n "$named" ]; then
    echo "Programs of an earlier start on $folder still run, unsupervised (its scripts/installation ended without stopping them):" >&2
    printf '%s\n' "$named" | cut -d ' ' -f 2- | sed 's/^/  /' >&2
    cut -d ' ' -f 1 <<<"$named" >"$folder/installation.told"
    echo "Stop them with: kill $(cut -d ' ' -f 1 <<<"$named" | paste -sd ' '); then start again. Nothing was started." >&2
    exit 1
  fi
  rm -f "$folder/installation.told"
  mkdir -p "$sv_records"
}

# sv_named LEFTOVERS: those that still have a command line.
sv_named() { [ -z "$1" ] || grep ': .' <<<"$1" || true; }
# sv_not_told TOLD: the leftovers read that TOLD does not name.
sv_not_told() {
  local pid rest
  while read -r pid rest; do
    grep -qx "$pid" "$1" 2>/dev/null || echo "$pid $rest"
  done
}

# sv_started_at PID: when the process started (in clock ticks since boot),
# which tells it from a later process of the same pid; empty once it ended.
sv_started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The fields after the command's name, which may hold blanks.
  read -ra stat <<<"${stat##*) }"
  echo "${stat[19]}"
}

# The recorded programs that still run, one "PID LABEL (pid PID): COMMAND" a
# line (COMMAND empty for one ending); the records of those that ended are
# dropped.
sv_leftovers() {
  local record pid since label
  for record in "$sv_records"/*; do
    [ -f "$record" ] || continue
    read -r pid since label <"$record"
    if [ -n "$since" ] && [ "$(sv_started_at "$pid")" = "$since" ]; then
      echo "$pid $label (pid $pid): $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | sed 's/ $//')"
    else
      rm -f "$record"
    fi
  done
}

# supervise_signal ID SIGNAL: what stops the program (TERM unless set).
supervise_signal() { sv_signal[$1]=$2; }

supervised() {
  local id=$1
  sv_ids+=("$id")
  sv_label[$id]=$2 sv_log[$id]=$3 sv_start[$id]=$4 sv_ready[$id]=${5:-true} sv_follows[$id]=${6:-}
  shift $(($# < 6 ? $# : 6))
  sv_ports[$id]="$*"
  sv_state[$id]=stopped sv_delay[$id]=0
}

# The pids of the jobs that still run, between blanks.
sv_running_pids() { echo " $(jobs -rp | tr '\n' ' ') "; }

supervise_runs() {
  local id=$1
  case $(supervise_state "$id") in running | starting) ;; *) return 1 ;; esac
  [[ $(sv_running_pids) == *" ${sv_pid[$id]} "* ]]
}

# supervise_say TEXT: to the console and the journal.
supervise_say() {
  printf '%s\n' "$1"
  [ -z "$supervise_journal" ] || printf '%s\n' "$1" | sed "s/^/$(date -u '+%F %T UTC') /" >>"$supervise_journal"
}

sv_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# What the program wrote since its start (all of LOG once it was rotated).
supervise_output() {
  local id=$1 log=${sv_log[$1]}
  local from=${sv_offset[$id]}
  [ "$(sv_size "$log")" -ge "$from" ] || from=0
  tail -c +"$((from + 1))" "$log" 2>/dev/null
}

# A running program's log is copied and emptied, as it keeps writing into it.
supervise_rotate() {
  local log=$1
  [ "$(sv_size "$log")" -ge "$supervise_log_bytes" ] || return 0
  cp "$log" "$log.1" && : >"$log"
}

supervise_start() {
  local id=$1 log=${sv_log[$1]} follower
  supervise_rotate "$log"
  printf '==== %s: scripts/installation starts %s ====\n' "$(date -u '+%F %T UTC')" "${sv_label[$id]}" >>"$log"
  sv_offset[$id]=$(sv_size "$log")
  set -m
  eval "${sv_start[$id]}" </dev/null 9>&-
  sv_pid[$id]=$!
  set +m
  [ -z "$sv_records" ] ||
    echo "${sv_pid[$id]} $(sv_started_at "${sv_pid[$id]}") ${sv_label[$id]}" >"$sv_records/$id"
  sv_state[$id]=starting sv_since[$id]=$SECONDS
  for follower in "${sv_ids[@]}"; do
    [ "${sv_follows[$follower]}" != "$id" ] || supervise_start "$follower"
  done
}

# supervise_until SECONDS CONDITION: supervises (ended programs are started
# again as they are due) until CONDITION holds or SECONDS passed; its truth.
supervise_until() {
  local end=$((SECONDS + $1))
  until eval "$2"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
    supervise_tick
  done
}

# supervise_state ID: stopped, starting, running, waiting (to start again)
# or with-leader (stopped with the program it follows).
supervise_state() { echo "${sv_state[$1]:-stopped}"; }
supervise_pid() { echo "${sv_pid[$1]:-}"; }
supervise_label() { echo "${sv_label[$1]}"; }

# The ports of a program that another program listens on, with the
# setting that moves each.
sv_taken_ports() {
  local entry address
  for entry in ${sv_ports[$1]}; do
    address=${entry%=*}
    ! listening "${address%:*}" "${address##*:}" || echo "port ${address##*:} (${entry##*=} moves it)"
  done
}

# ", with FOLLOWER and ..." for a program that others follow.
sv_followers_text() {
  local follower names=()
  for follower in "${sv_ids[@]}"; do
    [ "${sv_follows[$follower]}" != "$1" ] || names+=("${sv_label[$follower]}")
  done
  [ ${#names[@]} -eq 0 ] || echo ", with its ${names[*]}"
}

sv_ended() {
  local id=$1 status=0 ran taken follower
  wait "${sv_pid[$id]}" 2>/dev/null || status=$?
  sv_forget "$id"
  ran=$((SECONDS - sv_since[$id]))
  if [ "${sv_delay[$id]}" = 0 ] || [ "$ran" -ge 10 ]; then
    sv_delay[$id]=1
  else
    sv_delay[$id]=$((sv_delay[$id] * 2 > 30 ? 30 : sv_delay[$id] * 2))
  fi
  [ "$status" -le 128 ] || status="$status, SIG$(kill -l $((status - 128)))"
  supervise_say "${sv_label[$id]} ended (status $status) after $ran s; the last lines of ${sv_log[$id]}:
$(supervise_output "$id" | tail -n 8 | sed 's/^/  | /')"
  taken=$(sv_taken_ports "$id" | paste -sd ' ')
  [ -z "$taken" ] || supervise_say "${sv_label[$id]} cannot listen: another program holds $taken"
  for follower in "${sv_ids[@]}"; do
    [ "${sv_follows[$follower]}" = "$id" ] || continue
    supervise_stop "$follower"
    sv_state[$follower]=with-leader
  done
  sv_state[$id]=waiting sv_due[$id]=$((SECONDS + sv_delay[$id]))
  supervise_say "${sv_label[$id]} starts again in ${sv_delay[$id]} s$(sv_followers_text "$id")."
}

# One look at every program: an ended one is reported, a due one started,
# a started one that now serves announced; full logs are rotated.
supervise_tick() {
  local id leader
  for id in "${sv_ids[@]}"; do
    case ${sv_state[$id]} in
      starting | running)
        # Asked afresh for each: a start in this pass started others too.
        if [[ $(sv_running_pids) != *" ${sv_pid[$id]} "* ]]; then
          sv_ended "$id"
        elif [ "${sv_state[$id]}" = starting ] && eval "${sv_ready[$id]}"; then
          sv_state[$id]=running
          [ "${sv_delay[$id]}" = 0 ] || supervise_say "${sv_label[$id]} runs again$(sv_followers_text "$id")."
        fi
        ;;
      waiting)
        leader=${sv_follows[$id]}
        [ "$SECONDS" -ge "${sv_due[$id]}" ] || continue
        [ -z "$leader" ] || supervise_runs "$leader" || continue
        supervise_start "$id"
        ;;
    esac
    [ "${sv_state[$id]}" = stopped ] || supervise_rotate "${sv_log[$id]}"
  done
  [ -z "$supervise_journal" ] || supervise_rotate "$supervise_journal"
}

sv_forget() { [ -z "$sv_records" ] || rm -f "$sv_records/$1"; }

# supervise_stop ID...: its signal to each, then SIGKILL to what still runs
# after 30 s; each is reaped.
supervise_stop() {
  local id pids=()
  for id in "$@"; do
    ! supervise_runs "$id" || { kill -"${sv_signal[$id]:-TERM}" "${sv_pid[$id]}" 2>/dev/null || true; pids+=("${sv_pid[$id]}"); }
    sv_state[$id]=stopped
  done
  sv_reap 30 "${pids[@]}"
  for id in "$@"; do sv_forget "$id"; done
}

# sv_reap SECONDS PID...: waits for the jobs to end, then kills the rest.
sv_reap() {
  local end=$((SECONDS + $1)) pid
  shift
  for pid in "$@"; do
    while [[ $(sv_running_pids) == *" $pid "* ]] && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
    if [[ $(sv_running_pids) == *" $pid "* ]]; then
      supervise_say "process $pid did not end within its time; killed"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}

# Every other job of the caller (one started as a signal came) ends too.
supervise_stop_rest() {
  local pids
  pids=$(jobs -rp)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  sv_reap 10 $pids
}
