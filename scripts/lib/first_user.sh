# The first user, as scripts/installation and scripts/run make it at their
# first start: a request to core's first-time setup under the broker account
# ui. Source it after services.sh. The folder DATA holds the broker's
# accounts (DATA/mqtt/ACCOUNT.password) and the first user's password
# (DATA/first-user.password, made once).

first_user=admin@example.com

# ask_core DATA HOST PORT RESOURCE MESSAGE: core's reply under the account
# ui. mosquitto_rr reads the account's password from its options file; the
# message it takes only on its command line (its -f and -s send an empty
# one), so a password in MESSAGE stands there for a moment.
ask_core() {
  local data=$1 host=$2 port=$3 resource=$4 message=$5 id=first-user-$$
  install -d -m 700 "$data/mqtt-client"
  (umask 077; printf -- '-u ui\n-P %s\n' "$(cat "$data/mqtt/ui.password")" >"$data/mqtt-client/mosquitto_rr")
  XDG_CONFIG_HOME=$data/mqtt-client mosquitto_rr -h "$host" -p "$port" -i "$id" -W 30 \
    -t "$id/1/req/core/$resource" -e "$id/1/res/core/$resource" -m "$message"
}

# first_user_make DATA HOST MQTT_PORT PG_PORT PG_PASSWORD: unless core's
# database kyv (user kyv) stores a user, has core make the first user;
# false, saying why, when core refuses.
first_user_make() {
  local data=$1 host=$2 mqtt_port=$3 pg_port=$4 pg_password=$5 secret created
  [ -z "$(PGPASSWORD=$pg_password psql -h 127.0.0.1 -p "$pg_port" -U kyv -d kyv -qtAc "SELECT 1 FROM users LIMIT 1")" ] ||
    return 0
  [ -s "$data/first-user.password" ] || (umask 077; openssl rand -hex 12 >"$data/first-user.password")
  secret=$(cat "$data/first-user.password")
  created=$(ask_core "$data" "$host" "$mqtt_port" users/initial/create \
    "{\"body\":{\"email\":\"$first_user\",\"password\":\"$secret\",\"confirmPassword\":\"$secret\"}}") || true
  case $created in
    *'"status":"ok"'*) ;;
    *) echo "The first user could not be made: $created" >&2; return 1 ;;
  esac
}

# first_user_banner DATA HOST MQTT_PORT: the first user made here and its
# login as a command to copy, never its password.
first_user_banner() {
  local data=$1 host=$2 mqtt_port=$3 login
  [ -s "$data/first-user.password" ] || return 0
  echo "First user: $first_user, a super_admin in the locale \"de\"; its password (as made at the first start) is in $data/first-user.password."
  login="{\\\"body\\\":{\\\"email\\\":\\\"$first_user\\\",\\\"password\\\":\\\"\$(cat $(printf '%q' "$data/first-user.password"))\\\"}}"
  echo "Its login, a request to core under the account ui:"
  echo "  mosquitto_rr -h $host -p $mqtt_port -u ui -P \"\$(cat $(printf '%q' "$data/mqtt/ui.password"))\" -i me -W 30 -t me/1/req/core/auth/login -e me/1/res/core/auth/login -m \"$login\""
}
