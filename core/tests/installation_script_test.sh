#!/usr/bin/env bash
# scripts/installation as a person runs it, on free ports and in a folder of
# its own, with the build as it is, started as a background job (SIGINT
# ignored) in a process group of its own:
# 1. with a port varrow needs held by another program it names that port
#    and starts nothing;
# 2. the login it prints, run as printed, logs the first user in; the key
#    core wrote for the simulated gateway admits it; a second start on the
#    same folder (on other ports) refuses, saying why, and the first's
#    database serves on; core killed starts again; PostgreSQL killed is
#    reported and serves again; the broker killed starts again with its key
#    watcher, so that a gateway registered through the API afterwards logs
#    in with its key; SIGINT to its process group stops every program;
# 3. started again on the same folder, on every interface, with varrow's
#    port held on another loopback address: nothing is made twice, the first
#    run's logs are kept (a full one rotated), varrow's own error is
#    reported and the banner leaves varrow out; once the port is free varrow
#    runs again; its journal and PostgreSQL's log are rotated while it runs;
# 4. after SIGKILL of the script, a start names the programs it left
#    running, with their pids, and starts nothing; a start right after they
#    are stopped as it says, on another address, waits for them to end,
#    saying so, and runs, varrow's certificate made for the new address;
#    SIGTERM to the script alone stops everything.
#   installation_script_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=$1
# Its database is thrown away afterwards.
export PG_FSYNC=off

dir=$(mktemp -d /tmp/kyv-installation-script.XXXXXX)
chmod 755 "$dir"
out=$dir/out
data=$dir/data
script=
holder=
# The programs of a killed script, until they are stopped.
orphans=
fail() {
  echo "FAILED: $*" >&2
  echo "--- scripts/installation:" >&2; cat "$out" >&2
  for log in "$data"/*.log; do
    [ ! -f "$log" ] || { echo "--- $log:" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
# The script and, should it not end, the programs it started.
finish() {
  if [ -n "$script" ] && kill -0 "$script" 2>/dev/null; then
    local children
    children=$(ps -o pid= --ppid "$script" || true)
    kill "$script"
    for _ in $(seq 1 120); do kill -0 "$script" 2>/dev/null || break; sleep 0.5; done
    # shellcheck disable=SC2086
    kill -KILL "$script" $children 2>/dev/null || true
  fi
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "$orphans" ] || kill $orphans 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "$orphans" ] || kill -CONT $orphans 2>/dev/null || true
  rm -rf "$dir"
}
trap finish EXIT

# Ten distinct free ports (five for a second start) below those the kernel gives outgoing connections
# and other tests' brokers, which could take one in the seconds before the
# installation listens on it.
read -r below _ </proc/sys/net/ipv4/ip_local_port_range
ports=()
while [ ${#ports[@]} -lt 10 ]; do
  port=$((10000 + RANDOM % (below - 10000)))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  [[ " ${ports[*]} " == *" $port "* ]] || ports+=("$port")
done
mqtt_port=${ports[0]} psk_port=${ports[1]} pg_port=${ports[2]} opcua_port=${ports[4]}

# until_ok SECONDS COMMAND...: true once COMMAND succeeds, polled twice a second.
until_ok() {
  local limit=$(($1 * 2))
  shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    kill -0 "$script" 2>/dev/null || fail "scripts/installation ended"
    sleep 0.5
  done
  return 1
}
printed() { grep -qF -- "$1" "$out"; }
# A request under the ui account from client id $cid; prints the reply.
cid=check-$$
ask() {
  mosquitto_rr -h 127.0.0.1 -p "$mqtt_port" -u ui -P "$(cat "$data/mqtt/ui.password")" -i "$cid" -W 20 \
    -t "$cid/1/req/core/$1" -e "$cid/1/res/core/$1" -m "{\"body\":$2}" 2>&1 || true
}
# The first user's login exactly as the banner prints it.
printed_login() { bash -c "$(grep '^  mosquitto_rr ' "$out")" 2>&1 || true; }
logs_in() { [[ $(printed_login) == *'"status":"ok"'* ]]; }
key_login() {
  local key
  key=$(sed -n "s/^$1://p" "$data/vol/certs/gateways_psk")
  [ -n "$key" ] && mosquitto_pub -h 127.0.0.1 -p "$psk_port" --psk "$key" --psk-identity "$1" \
    -t probe -q 1 -n >/dev/null 2>&1
}
child_pid() { ps -o pid=,args= --ppid "$script" | awk -v p="$1" 'index($0, p) { print $1 }'; }
core_starts() { grep -c "Services started." "$data/core.log" || true; }
started_again() { [ "$(core_starts)" -gt "$1" ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }
sql() { PGPASSWORD=$(cat "$data/pg-password") psql -h 127.0.0.1 -p "$pg_port" -U kyv -d kyv -qtA -c "$1"; }
# hold ADDRESS PORT: another program listens there until it is killed.
hold() {
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(); time.sleep(600)' "$1" "$2" &
  holder=$!
  for _ in $(seq 1 60); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.5; done
  fail "could not hold $1:$2"
}
release() { kill "$holder"; wait "$holder" 2>/dev/null || true; holder=; }
# install ENV...: scripts/installation in its own process group, in the
# background (as a job of this script it starts with SIGINT ignored).
install() {
  env RUN_DATA="$data" RUN_NO_BUILD=1 RUN_MQTT_PORT="$mqtt_port" RUN_PSK_PORT="$psk_port" RUN_PG_PORT="$pg_port" \
    RUN_COUPLER_PORT="${ports[3]}" RUN_OPCUA_PORT="$opcua_port" "$@" setsid "$root/scripts/installation" >"$out" 2>&1 &
  script=$!
}
# The programs' pids, then whether all of them and PostgreSQL are gone.
programs() { ps -o pid= --ppid "$script"; }
all_gone() {
  local pid
  for pid in $1; do ended "$pid" || return 1; done
  [ ! -f "$data/pg/data/postmaster.pid" ]
}
# ends_with STATUS: the script ends within a bound, with STATUS.
ends_with() {
  local status=0
  for _ in $(seq 1 240); do ended "$script" && break; sleep 0.5; done
  ended "$script" || fail "scripts/installation did not end"
  wait "$script" || status=$?
  script=
  [ "$status" = "$1" ] || fail "scripts/installation ended with $status, not $1"
}
# stopped PIDS: the script ended as asked, said so, and took every program with it.
stopped() {
  ends_with 0
  printed "The installation stopped" || fail "no word of the stop"
  for _ in $(seq 1 20); do all_gone "$1" && return 0; sleep 0.5; done
  fail "still running: $(ps -o pid=,args= -p "$(echo $1 | tr ' ' ,)" || true)"
}

# 1. A port held: named, and nothing started.
hold 127.0.0.1 "$opcua_port"
install
ends_with 1
printed "port $opcua_port on 127.0.0.1 (varrow's OPC UA; RUN_OPCUA_PORT moves it)" || fail "the held port is not named"
[ ! -e "$data" ] || fail "something was started: $(ls "$data")"
release

# 2. The first run.
install
until_ok 240 printed "Ctrl-C stops everything" || fail "no banner"
for name in PostgreSQL broker "key watcher" core vellit varrow simulator; do
  grep -q "^  $name  " "$out" || fail "the banner does not list $name"
done
printed "opc.tcp://127.0.0.1:$opcua_port" || fail "the banner does not give varrow's address"
reply=$(printed_login)
[[ $reply == *'"status":"ok"'* ]] || fail "the printed login: $reply"
# Written at core's second start, with the broker running.
until_ok 30 key_login sim-0 || fail "the simulated gateway's key does not admit it"

# A second start on the folder in use, on other ports: refused, and the
# first's database serves on.
refused=$(env RUN_DATA="$data" RUN_NO_BUILD=1 RUN_MQTT_PORT="${ports[5]}" RUN_PSK_PORT="${ports[6]}" \
  RUN_PG_PORT="${ports[7]}" RUN_COUPLER_PORT="${ports[8]}" RUN_OPCUA_PORT="${ports[9]}" \
  timeout 120 "$root/scripts/installation" 2>&1) && fail "a second start on the folder in use ran: $refused"
[[ $refused == *"$data is in use: scripts/installation (pid $script) runs on it"* ]] ||
  fail "a second start on the folder in use does not say why it refuses: $refused"
[ "$(sql "SELECT count(*) FROM users")" = 1 ] || fail "the database is down after a second start on its folder"
logs_in || fail "no login after a second start on the folder: $(printed_login)"

pid=$(child_pid /core/core)
[ -n "$pid" ] || fail "no core"
starts=$(core_starts)
kill -9 "$pid"
until_ok 60 printed "core ended (status 137, SIGKILL)" || fail "core's end not seen"
until_ok 120 started_again "$starts" || fail "core did not start again"
until_ok 30 logs_in || fail "the first user's login after core's restart: $(printed_login)"

kill -9 "$(head -n 1 "$data/pg/data/postmaster.pid")"
until_ok 60 printed "PostgreSQL ended (status 137, SIGKILL) after" || fail "PostgreSQL's end not seen"
printed "the last lines of $data/postgres.log:" || fail "PostgreSQL's end without its log"
until_ok 60 printed "PostgreSQL runs again." || fail "PostgreSQL did not run again"
until_ok 60 logs_in || fail "no login after PostgreSQL's restart: $(printed_login)"

broker=$(cat "$data/mqtt/mosquitto.pid")
watcher=$(child_pid reload-on-key-change)
[ -n "$watcher" ] || fail "no key watcher"
kill -9 "$broker"
until_ok 60 printed "broker ended (status 137, SIGKILL)" || fail "the broker's end not seen"
until_ok 60 printed "broker runs again, with its key watcher." || fail "the broker did not run again"
ended "$watcher" || fail "the old key watcher still runs"
[[ $(ps -o args= --ppid "$script") == *"reload-on-key-change $(cat "$data/mqtt/mosquitto.pid") "* ]] ||
  fail "no key watcher of the new broker: $(ps -o args= --ppid "$script")"
# A gateway registered now logs in with its key: the new broker reread them.
until_ok 60 logs_in || fail "no login after the broker's restart: $(printed_login)"
reply=$(ask auth/login "{\"email\":\"admin@example.com\",\"password\":\"$(cat "$data/first-user.password")\"}")
[[ $reply == *'"status":"ok"'* ]] || fail "login: $reply"
location=$(sql "SELECT id FROM locations WHERE name = 'Demo hall'")
reply=$(ask "locations/$location/gateways/create" '{"name":"API","identifier":"api-gw"}')
[[ $reply == *'"status":"ok"'* ]] || fail "gateway registration: $reply"
until_ok 30 key_login api-gw || fail "the gateway registered after the broker's restart does not log in with its key"

first=$(programs)
kill -INT -- -"$script"
stopped "$first"
printed "Stopping the installation" || fail "no word of the stop"

# 3. The second run on the same folder, after a full log.
made=$(cat "$data/first-user.password" "$data/pg-password" "$data"/mqtt/*.password "$data/pki/server.der" | sha256sum)
first_core_log=$(head -n 1 "$data/core.log")
head -c $((1024 * 1024)) /dev/zero | tr '\0' x >>"$data/simulator.log"
hold 127.0.0.2 "$opcua_port"
install RUN_BIND=0.0.0.0 RUN_LOG_MIB=1
until_ok 240 printed "Ctrl-C stops everything" || fail "no banner at the second start"
printed "varrow ended (status" || fail "varrow's end at its start not reported"
printed "could not listen on 0.0.0.0:$opcua_port" || fail "varrow's own error not shown"
! grep -q "^  varrow  " "$out" || fail "the banner lists varrow, which does not run"
printed "Not running (reported above; started again as it is due): varrow" || fail "varrow not named as not running"
printed "couplers (MQTT 3.1.1) at port ${ports[3]} on every interface" || fail "the banner does not give vellit's address"
grep -q "^listener $psk_port 0.0.0.0$" "$data/mqtt/mosquitto.conf" || fail "the key listener is not on every interface"
[ "$(cat "$data/first-user.password" "$data/pg-password" "$data"/mqtt/*.password "$data/pki/server.der" | sha256sum)" = "$made" ] ||
  fail "the second start made passwords or the certificate again"
for table in users factories locations; do
  [ "$(sql "SELECT count(*) FROM $table")" = 1 ] || fail "$table made twice"
done
[ "$(sql "SELECT count(*) FROM gateways WHERE identifier = 'sim-0'")" = 1 ] || fail "sim-0 made twice"
[ "$(head -n 1 "$data/core.log")" = "$first_core_log" ] || fail "core.log does not begin with the first run's lines"
[ "$(grep -c "scripts/installation starts core" "$data/core.log")" -ge 4 ] || fail "core.log lacks the first run's starts"
grep -q "^xxxx" "$data/simulator.log.1" && grep -q "scripts/installation starts simulator" "$data/simulator.log.1" ||
  fail "the full simulator.log was not kept as simulator.log.1"
[ "$(wc -c <"$data/simulator.log")" -lt $((1024 * 1024)) ] || fail "simulator.log was not rotated"
release
until_ok 120 printed "varrow runs again." || fail "varrow did not run once its port was free"
until_ok 30 logs_in || fail "no login at the second start: $(printed_login)"
# Logs that reach RUN_LOG_MIB while it runs.
for log in installation postgres; do
  head -c $((1024 * 1024)) /dev/zero | tr '\0' x >>"$data/$log.log"
done
rotated() { grep -q "^xxxx" "$data/$1.log.1" 2>/dev/null && [ "$(wc -c <"$data/$1.log")" -lt $((1024 * 1024)) ]; }
until_ok 30 rotated installation || fail "installation.log was not rotated while running"
until_ok 30 rotated postgres || fail "postgres.log was not rotated while running"

# 4. The script killed: its programs run on, and the next start names them.
left=("core $(child_pid /core/core)" "broker $(cat "$data/mqtt/mosquitto.pid")"
  "PostgreSQL $(head -n 1 "$data/pg/data/postmaster.pid")")
second=$(programs)
orphans=$second
kill -KILL "$script"
{ wait "$script"; } 2>/dev/null || true
install
ends_with 1
for program in "${left[@]}"; do
  printed "  ${program% *} (pid ${program##* }): " || fail "${program% *} (pid ${program##* }) not named as still running"
done
stop=$(sed -n 's/^Stop them with: \(kill [0-9 ]*\); then start again.*/\1/p' "$out")
[ -n "$stop" ] || fail "no word of how to stop them"
# Run as printed and started again at once, on another address, while the
# simulator cannot end yet (stopped, its SIGTERM waiting): the start waits,
# saying so, and runs once they have ended.
slow=$(sed -n 's/^  simulator (pid \([0-9]*\)): .*/\1/p' "$out")
[ -n "$slow" ] || fail "the simulator is not named as still running"
kill -STOP "$slow"
$stop
install RUN_BIND=127.0.0.3
until_ok 60 printed "of the previous installation to end" || fail "a start right after $stop does not wait"
kill -CONT "$slow"
until_ok 240 printed "Ctrl-C stops everything" || fail "no banner once the earlier start's programs were stopped"
for pid in $second; do ended "$pid" || fail "ran while $(ps -o args= -p "$pid" || true) (pid $pid) still ran"; done
! printed "Stop them with" || fail "a second kill line after $stop"
orphans=
until_ok 30 logs_in || fail "no login once the earlier start's programs were stopped: $(printed_login)"
# varrow's certificate names the address it serves on now.
[[ $(openssl x509 -inform DER -in "$data/pki/server.der" -noout -ext subjectAltName) == *"IP Address:127.0.0.3"* ]] ||
  fail "varrow's certificate was not made for 127.0.0.3"
printed "opc.tcp://127.0.0.3:$opcua_port" || fail "the banner does not give varrow's new address"

third=$(programs)
kill -TERM "$script"
stopped "$third"
echo "ok"
