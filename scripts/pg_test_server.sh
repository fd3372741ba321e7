#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests.
#
#   eval "$(scripts/pg_test_server.sh start)"   initdb a cluster in a new temporary
#                                               directory, start it on a free port,
#                                               create the test role and database, load
#                                               tests/data/pg_seed.sql, print exports
#   scripts/pg_test_server.sh stop [DIR]        stop the cluster of $VELKO_TEST_PG_DIR
#                                               (or DIR) and remove its directory
#
# The server runs as a non-root user: the calling user, or, when called as root, the
# `postgres` system user (created when missing). It listens on 127.0.0.1 (password
# authentication, scram-sha-256) and on a unix socket inside the directory (trust, for
# the superuser). `start` prints, for eval:
#   VELKO_TEST_PG_URL        postgresql+psycopg://velko_test:<password>@127.0.0.1:<port>/velko_test
#   VELKO_TEST_PG_ADMIN_URL  postgresql://velko_admin@/velko_test?host=<socket dir>&port=<port>
#   VELKO_TEST_PG_DIR        the cluster's directory (what `stop` removes)
#   VELKO_TEST_PG_CTL        pg_ctl command line for this cluster; append "restart -m fast",
#                            "stop -m fast" or "start"
# Environment: PG_BIN (server binaries; default the newest /usr/lib/postgresql/*/bin),
# VELKO_PG_SEED (seed file; default tests/data/pg_seed.sql, "none" for no seed).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

log() { echo "pg_test_server: $*" >&2; }

find_bin() {
  if [ -n "${PG_BIN:-}" ]; then
    echo "$PG_BIN"
    return
  fi
  local dir
  dir=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    log "no PostgreSQL server binaries found (install Debian's postgresql package)"
    exit 1
  fi
  echo "$dir"
}

# The user the server runs as, and a prefix that runs a command as that user.
server_user() {
  if [ "$(id -u)" -ne 0 ]; then
    id -un
    return
  fi
  if ! id postgres >/dev/null 2>&1; then
    useradd --system --home-dir /var/lib/postgresql --shell /bin/bash postgres >&2
  fi
  echo postgres
}

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$SERVER_USER" -- "$@"
  else
    "$@"
  fi
}

port_in_use() { (echo >"/dev/tcp/127.0.0.1/$1") >/dev/null 2>&1; }

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! port_in_use "$port"; then
      echo "$port"
      return
    fi
  done
  log "no free port found"
  exit 1
}

start() {
  local bin dir port password
  bin=$(find_bin)
  SERVER_USER=$(server_user)
  dir=$(mktemp -d /tmp/velko-pg.XXXXXX)
  # A start that fails half-way leaves nothing running and nothing behind.
  trap 'stop "$dir" >/dev/null 2>&1 || rm -rf "$dir"' ERR
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$SERVER_USER" "$dir"
  # A distinctive password that needs percent-encoding: tests search every output for it.
  password="Vk-pw.$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')@!x#"

  as_server_user "$bin/initdb" -D "$dir/data" -U velko_admin -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }

  local ctl started=0
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    as_server_user tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 100
shared_buffers = 32MB
password_encryption = scram-sha-256
EOF
    ctl="$bin/pg_ctl -D $dir/data -l $dir/server.log -w -t 60"
    [ "$(id -u)" -eq 0 ] && ctl="runuser -u $SERVER_USER -- $ctl"
    if $ctl start >/dev/null 2>&1; then
      started=1
      break
    fi
    log "start on port $port failed, trying another"
  done
  if [ "$started" != 1 ]; then
    cat "$dir/server.log" >&2 || true
    exit 1
  fi

  local admin=(as_server_user "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U velko_admin)
  "${admin[@]}" -d postgres >/dev/null <<EOF
CREATE ROLE velko_test LOGIN PASSWORD '$password';
CREATE DATABASE velko_test OWNER velko_test;
CREATE DATABASE velko_test_ascii OWNER velko_test ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
EOF
  local seed=${VELKO_PG_SEED:-$here/tests/data/pg_seed.sql}
  if [ "$seed" != none ]; then
    # The seed runs as the test role, so the role owns its tables.
    "${admin[@]}" -d velko_test -c "SET ROLE velko_test" -f - <"$seed" >/dev/null
    "${admin[@]}" -d velko_test -c "ANALYZE" >/dev/null
    "${admin[@]}" -d velko_test_ascii >/dev/null <<'EOF'
SET ROLE velko_test;
CREATE TABLE legacy_notes (id integer PRIMARY KEY, note text);
INSERT INTO legacy_notes VALUES (1, 'plain'), (2, E'caf\xe9 latin-1'), (3, E'bad \xff\xfe bytes');
EOF
  fi

  local encoded="" ch idx
  for ((idx = 0; idx < ${#password}; idx++)); do
    ch=${password:idx:1}
    case "$ch" in
      [A-Za-z0-9._~-]) encoded+=$ch ;;
      *) encoded+=$(printf '%%%02X' "'$ch") ;;
    esac
  done
  echo "export VELKO_TEST_PG_URL='postgresql+psycopg://velko_test:$encoded@127.0.0.1:$port/velko_test'"
  echo "export VELKO_TEST_PG_ADMIN_URL='postgresql://velko_admin@/velko_test?host=$dir&port=$port'"
  echo "export VELKO_TEST_PG_DIR='$dir'"
  echo "export VELKO_TEST_PG_CTL='$ctl'"
  trap - ERR
  log "server on 127.0.0.1:$port, directory $dir"
}

stop() {
  local dir=${1:-${VELKO_TEST_PG_DIR:-}}
  if [ -z "$dir" ] || [ ! -d "$dir/data" ]; then
    log "no cluster directory to stop (set VELKO_TEST_PG_DIR)"
    return 1
  fi
  local bin
  bin=$(find_bin)
  SERVER_USER=$(stat -c %U "$dir/data")
  as_server_user "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *)
    echo "usage: $0 start | stop [DIR]" >&2
    exit 2
    ;;
esac
