# Shared by scripts/run and scripts/test: build, and start/stop a local
# mosquitto broker and PostgreSQL server under a folder of our own.
# Source it; every function takes its inputs from arguments or variables named below.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

# build_all [TARGET...]: the named targets, or every one (tests included);
# KYV_JOBS caps the parallel jobs (all cores by default), here and in scripts/test.
build_all() {
  local dir=${BUILD_DIR:-$root/build}
  local jobs
  jobs=${KYV_JOBS:-$(nproc)}
  cmake -S "$root" -B "$dir" -G Ninja -DKYV_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
}

# listening HOST PORT: true when something takes connections there.
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# A free TCP port on the loopback address, below the kernel's range for
# outgoing connections (32768 and up), which a churn of client sockets takes.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12768))
    if ! listening 127.0.0.1 "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Runs a command as the owner of the database folder (postgres when we are root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# pg_init DIR USER PASSWORD: initialises DIR's database folder once.
pg_init() {
  local dir=$1 user=$2 password=$3
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  [ ! -f "$dir/data/PG_VERSION" ] || return 0
  local pwfile
  pwfile=$(as_pg mktemp)
  printf '%s\n' "$password" | as_pg tee "$pwfile" >/dev/null
  as_pg "$pg_bin/initdb" -D "$dir/data" -U "$user" --pwfile="$pwfile" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; rm -f "$pwfile"; return 1; }
  rm -f "$pwfile"
}

# pg_options DIR PORT: the server's options (into the array pg_options).
pg_options() {
  pg_options=(-p "$2" -k "$1" -c listen_addresses=127.0.0.1 -c "fsync=${PG_FSYNC:-on}")
}

# pg_start DIR PORT USER PASSWORD: initialises DIR once, then starts the
# server in the background, its output in DIR/server.log.
pg_start() {
  local dir=$1 port=$2
  pg_init "$dir" "$3" "$4" || return 1
  pg_options "$dir" "$port"
  as_pg "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "${pg_options[*]}" start >/dev/null \
    || { cat "$dir/server.log" >&2; return 1; }
}

# pg_run DIR PORT: the server of an initialised DIR in this process, in the
# foreground (a supervisor's child sees its end); SIGINT stops it at once.
pg_run() {
  pg_options "$1" "$2"
  local server=("$pg_bin/postgres" -D "$1/data" "${pg_options[@]}")
  # setpriv, unlike runuser, leaves no parent between the caller and the server.
  if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --reuid=postgres --regid=postgres --init-groups -- "${server[@]}"
  fi
  exec "${server[@]}"
}

pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg "$pg_bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# mqtt_start DIR PORT [CONF]: a broker listening on loopback only, with the
# lines of CONF after its listener, or anonymous and without persistence;
# its output in DIR/mosquitto.log.
mqtt_start() {
  local dir=$1 port=$2
  mqtt_conf "$@"
  : >"$dir/mosquitto.log"
  mqtt_launch "$dir" "$dir/mosquitto.log"
  for _ in $(seq 1 100); do
    listening 127.0.0.1 "$port" && return 0
    kill -0 "$(cat "$dir/mosquitto.pid")" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/mosquitto.log" >&2
  return 1
}

# mqtt_conf DIR PORT [CONF [ADDRESS]]: writes DIR/mosquitto.conf, its
# listener on ADDRESS (127.0.0.1 unless given), then CONF's lines or the
# anonymous ones of mqtt_start.
mqtt_conf() {
  local dir=$1 port=$2 conf=${3:-} address=${4:-127.0.0.1}
  mkdir -p "$dir"
  {
    echo "listener $port $address"
    if [ -n "$conf" ]; then
      cat "$conf"
    else
      echo "persistence false"
      echo "message_size_limit 16777216"
      echo "set_tcp_nodelay true"
      echo "allow_anonymous true"
    fi
  } >"$dir/mosquitto.conf"
}

# mqtt_launch DIR LOG: starts the broker of DIR/mosquitto.conf in the
# background ($! is its pid, also in DIR/mosquitto.pid), its output
# appended to LOG.
mqtt_launch() {
  # Large messages (up to message_size_limit) come from a heap that keeps
  # its memory: with glibc's defaults each one may be mapped afresh, and the
  # broker's one thread then spends its time on page faults.
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864 \
    mosquitto -c "$1/mosquitto.conf" >>"$2" 2>&1 &
  echo $! >"$1/mosquitto.pid"
}

# mqtt_acl_conf DIR VOLUME [PSK_PORT [ACCOUNT...]]: the broker accounts
# (the further ACCOUNTs too, e.g. gateways), a copy of the shipped ACL and
# the shipped configuration with local paths, the installation's volume
# VOLUME (key file, broker store) and the built client id plugin
# (deploy/mosquitto/local-broker) under DIR, the gateways' key listener on
# PSK_PORT ([ADDRESS:]PORT) unless it is empty; prints the path of the
# configuration lines for mqtt_start.
mqtt_acl_conf() {
  local dir=$1 volume=$2 psk_port=${3:-}
  shift 2
  [ $# -eq 0 ] || shift
  "$root/deploy/mosquitto/local-broker" --volume "$volume" ${psk_port:+--psk-port "$psk_port"} \
    "$dir" "${BUILD_DIR:-$root/build}/deploy/mosquitto/plugin/id_binding.so" "$@" >&2
  echo "$dir/broker.conf"
}

mqtt_stop() {
  local dir=$1
  [ -s "$dir/mosquitto.pid" ] && kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
  rm -f "$dir/mosquitto.pid"
}
