#!/bin/bash
# webapi_nginx.sh <port file>: nginx on 127.0.0.1 serving /files/small.bin
# (1000 bytes) and /files/big.bin (600 KiB), byte i = i % 251, for the
# download queue's resume against a real server's byte ranges. One
# foreground process with its prefix beside the port file.
set -euo pipefail
port_file=$1
prefix=$(dirname "$port_file")/webapi_nginx
rm -rf "$prefix"
mkdir -p "$prefix/www/files" "$prefix/tmp" "$prefix/logs"

port=$(python3 - "$prefix/www/files" <<'PY'
import socket, sys
d = sys.argv[1]
block = bytes(range(251))
for name, size in [("small.bin", 1000), ("big.bin", 600 * 1024)]:
    with open(f"{d}/{name}", "wb") as f:
        f.write((block * (size // 251 + 1))[:size])
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
)

cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log stderr warn;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 64; }
http {
  access_log $prefix/logs/access.log;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $prefix/www;
  }
}
CONF

nginx -p "$prefix" -c "$prefix/nginx.conf" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait' TERM INT EXIT
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/files/small.bin"; then
    echo "$port" >"$port_file.tmp"
    mv "$port_file.tmp" "$port_file"
    break
  fi
  sleep 0.1
done
wait "$pid"
