#!/bin/bash
# client_peers.sh <work dir> <port file>: the loopback servers of the HTTP
# client tests, started as one ctest peer. Each writes its own port file
# beside <port file> (client_nginx.port, client_pyhttp.port,
# client_pyserver.port); <port file> itself gets nginx's port once all three
# listen.
#
# nginx, in the foreground with its own prefix and configuration:
#   /files/  big.bin and sample.txt (HEAD, byte ranges)
#   /slow/   the same at 64 KiB/s, for aborts from another thread
#   /gz/     only big.bin.gz: gunzip on, so a client that doesn't accept gzip
#            gets big.bin chunked, without a length
# nginx over TLS (client_nginx_tls.port) with a throw-away self-signed
# certificate for localhost in <work dir>/cert.pem: the files of /files/.
# python3 -m http.server over the same files: whole replies, no ranges.
# client_pyserver.py: a cut reply, a chunked reply, echo and upload parsing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1 port_file=$2
peers=$(dirname "$port_file")
rm -rf "$work"
rm -f "$peers"/client_nginx.port "$peers"/client_nginx_tls.port "$peers"/client_pyhttp.port \
  "$peers"/client_pyserver.port
mkdir -p "$work/logs" "$work/tmp" "$work/www"
# The ports are chosen free just before the servers start.
read -r nginx_port tls_port pyhttp_port < <(
  python3 "$here/client_peer_data.py" "$work/www/files" "$work/www/gz" 3)

pids=()
trap 'kill -TERM "${pids[@]}" 2>/dev/null; wait' TERM INT EXIT

# Clients name the server "localhost": libcurl's Schannel back end matches DNS
# names only. other.pem is a certificate that signed nothing here.
for name in cert other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/$name.key" -out "$work/$name.pem" >>"$work/logs/openssl.log" 2>&1
done
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location /slow/ { alias $work/www/files/; limit_rate 64k; }
    location /gz/ { gzip on; gzip_static always; gunzip on; }
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/cert.key;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$pyhttp_port" \
  >"$work/logs/pyhttp.log" 2>&1 &
pids+=($!)

python3 "$here/client_pyserver.py" "$work/www/files" "$work/pyserver.port" \
  >"$work/logs/pyserver.log" 2>&1 &
pids+=($!)

listening() { curl -s -o /dev/null "http://127.0.0.1:$1/files/sample.txt"; }
for _ in $(seq 1 150); do
  if listening "$nginx_port" && listening "$pyhttp_port" && [ -s "$work/pyserver.port" ]; then
    echo "$pyhttp_port" >"$peers/client_pyhttp.port"
    cp "$work/pyserver.port" "$peers/client_pyserver.port"
    echo "$nginx_port" >"$peers/client_nginx.port"
    echo "$tls_port" >"$peers/client_nginx_tls.port"
    echo "$nginx_port" >"$port_file"
    break
  fi
  sleep 0.1
done
wait
