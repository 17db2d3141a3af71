#!/usr/bin/env bash
# scripts/installation as a person runs it, on free ports and in a folder of
# its own, with the build as it is: the first user it prints logs in as
# printed; the key core wrote for the simulated gateway while the broker
# ran admits it on the key listener; core killed with SIGKILL starts again
# and answers, the installation still running; SIGTERM then stops all of it.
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
fail() {
  echo "FAILED: $*" >&2
  echo "--- scripts/installation:" >&2; cat "$out" >&2
  for log in "$data"/*.log "$data"/mqtt/mosquitto.log; do
    [ ! -f "$log" ] || { echo "--- $log:" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
finish() {
  if [ -n "$script" ] && kill -0 "$script" 2>/dev/null; then
    kill "$script"
    wait "$script" || true
  fi
  rm -rf "$dir"
}
trap finish EXIT

# Five distinct free ports below those the kernel gives outgoing connections
# and other tests' brokers, which could take one in the seconds before the
# installation listens on it.
read -r below _ </proc/sys/net/ipv4/ip_local_port_range
ports=()
while [ ${#ports[@]} -lt 5 ]; do
  port=$((10000 + RANDOM % (below - 10000)))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  [[ " ${ports[*]} " == *" $port "* ]] || ports+=("$port")
done
mqtt_port=${ports[0]} psk_port=${ports[1]}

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
printed() { grep -q "$1" "$out"; }
# A request under the ui account; prints the reply.
ask() {
  local id=check-$$-$RANDOM
  mosquitto_rr -h 127.0.0.1 -p "$mqtt_port" -u ui -P "$(cat "$data/mqtt/ui.password")" -i "$id" -W 20 \
    -t "$id/1/req/core/$1" -e "$id/1/res/core/$1" -m "$2" 2>&1 || true
}
login() { ask auth/login "{\"body\":{\"email\":\"$email\",\"password\":\"$(cat "$password_file")\"}}"; }
logs_in() { [[ $(login) == *'"status":"ok"'* ]]; }
key_login() {
  local key
  key=$(sed -n 's/^sim-0://p' "$data/vol/certs/gateways_psk")
  [ -n "$key" ] && mosquitto_pub -h 127.0.0.1 -p "$psk_port" --psk "$key" --psk-identity sim-0 \
    -t probe -q 1 -n >/dev/null 2>&1
}
core_pid() { ps -o pid=,comm= --ppid "$script" | awk '$2 == "core" { print $1 }'; }
started_again() { [ "$(grep -c "Services started." "$data/core.log")" -ge 2 ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }

RUN_DATA=$data RUN_NO_BUILD=1 RUN_MQTT_PORT=$mqtt_port RUN_PSK_PORT=$psk_port RUN_PG_PORT=${ports[2]} \
  RUN_COUPLER_PORT=${ports[3]} RUN_OPCUA_PORT=${ports[4]} "$root/scripts/installation" >"$out" 2>&1 &
script=$!
until_ok 240 printed "Ctrl-C stops everything" || fail "no banner"

# The first user, as the banner names it.
line=$(grep "first user" "$out") || fail "no first user printed"
email=$(sed -n 's/.*first user *\([^,]*\),.*/\1/p' <<<"$line")
password_file=$(sed -n 's/.*password is in \(.*\)$/\1/p' <<<"$line")
[ -n "$email" ] && [ -s "$password_file" ] || fail "first user line: $line"
reply=$(login)
[[ $reply == *'"status":"ok"'* ]] || fail "the first user's login: $reply"

# Written at core's second start, with the broker running.
until_ok 30 key_login || fail "the simulated gateway's key does not admit it"

pid=$(core_pid)
[ -n "$pid" ] || fail "no core"
kill -9 "$pid"
until_ok 60 printed "core ended (status 137)" || fail "core's end not seen"
until_ok 120 started_again || fail "core did not start again"
[ "$(core_pid)" != "$pid" ] || fail "the same core"
until_ok 30 logs_in || fail "the first user's login after the restart: $(login)"

broker=$(cat "$data/mqtt/mosquitto.pid")
kill "$script"
status=0
wait "$script" || status=$?
script=
[ "$status" = 0 ] || fail "scripts/installation ended with $status"
for _ in $(seq 1 20); do ended "$broker" && break; sleep 0.5; done
ended "$broker" || fail "the broker still runs"
[ ! -f "$data/pg/data/postmaster.pid" ] || fail "PostgreSQL still runs"
echo "ok"
