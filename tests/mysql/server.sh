#!/usr/bin/env bash
# A throw-away MariaDB server on 127.0.0.1 for the MySQL tests.
#   tests/mysql/server.sh start STATE_DIR   data folder, TLS certificates and the server in STATE_DIR;
#                                           STATE_DIR/env then holds the DSNs the tests read
#   tests/mysql/server.sh stop STATE_DIR    stops the server (safe to call when it never started)
# Runs as root or as any user, with no standard input; the start waits at most 60 s.
set -euo pipefail
action=${1:?start or stop}
state=${2:?state folder}
mkdir -p "$state"
state=$(cd "$state" && pwd)

stop_server() {
  [ -f "$state/server.pid" ] || return 0
  local pid
  pid=$(cat "$state/server.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/server.pid"
}

make_certificates() {
  local d=$state/tls
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qv test CA" \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem" </dev/null >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$d/server-key.pem" -out "$d/server.csr" </dev/null >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" </dev/null >/dev/null 2>&1
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  command -v mariadbd >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
  make_certificates
  mariadb-install-db --no-defaults --datadir="$state/data" --user="$(id -un)" --skip-test-db \
    --auth-root-authentication-method=normal </dev/null >"$state/install.log" 2>&1
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_is_free "$port" || continue
    mariadbd --no-defaults --datadir="$state/data" --user="$(id -un)" --bind-address=127.0.0.1 --port="$port" \
      --socket="$state/server.sock" --pid-file="$state/mariadbd.pid" --log-error="$state/server.log" \
      --skip-name-resolve --innodb-buffer-pool-size=64M --max-connections=500 \
      --ssl-ca="$state/tls/ca.pem" --ssl-cert="$state/tls/server.pem" --ssl-key="$state/tls/server-key.pem" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$state/server.pid"
    for _ in $(seq 1 600); do
      if mariadb --no-defaults -uroot -S "$state/server.sock" -e "SELECT 1" </dev/null >/dev/null 2>&1; then
        setup_database "$port"
        return 0
      fi
      kill -0 "$(cat "$state/server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
  done
  echo "mysql test server: no start; see $state/server.log" >&2
  return 1
}

setup_database() {
  mariadb --no-defaults -uroot -S "$state/server.sock" </dev/null <<'SQL'
CREATE DATABASE qvtest;
CREATE USER 'qv'@'127.0.0.1' IDENTIFIED BY 'qv-secret';
GRANT ALL ON qvtest.* TO 'qv'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  cat >"$state/env" <<ENV
QV_TEST_MYSQL_DSN='mysql://qv:qv-secret@127.0.0.1:$1/qvtest'
QV_TEST_MYSQL_TLS_DSN='mysql://qv:qv-secret@127.0.0.1:$1/qvtest?ssl-mode=verify_identity&ssl-ca=$state/tls/ca.pem'
QV_TEST_MYSQL_SOCKET='$state/server.sock'
ENV
}

case "$action" in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
