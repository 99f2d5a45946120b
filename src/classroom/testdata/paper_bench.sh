#!/bin/bash
# Benchmark of the classroom's local server (run by the `bench` target, never
# in CI). In one run, on loopback:
#  1. 60 keep-alive student clients (wrk) fetch the cached paper from the
#     teacher's local server under Wine, then the same bytes from a bare
#     libevent server under the same Wine (the platform's limit), then from
#     nginx natively (a reference); requests per second, 99th percentile
#     latency and the ratios to the bare server;
#  2. 60 students each upload a file and post a result (students.py): the
#     time until the stand-in web API has every result, each once.
# Usage: paper_bench.sh <wine-run> <host.exe> <work dir> <students.py> <stand-in server.py>
set -u
wine_run=$1 host=$2 work=$3 students=$4 standin=$5
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
port=$((39000 + RANDOM % 500))

python3 "$standin" --port-file "$work/webapi.port" >"$work/webapi.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/webapi.port" ] && break; sleep 0.1; done
webapi_port=$(cat "$work/webapi.port")

"$wine_run" "$host" "Z:${work//\//\\}" "$port" "$webapi_port" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done

cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$((port + 2));
    root $work;
    location / { default_type text/html; try_files /paper.json =404; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

paper="/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77"
declare -A rps p99 errors total
run() {  # name url
  local out
  out=$(wrk -t4 -c60 -d10s --latency "$2" 2>&1)
  echo "$out" >"$work/wrk-${1//[^a-z]/_}.txt"
  rps[$1]=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  total[$1]=$(awk -v a="${total[$1]:-0}" -v b="${rps[$1]}" 'BEGIN { print a + b }')
  p99[$1]=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errors[$1]=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf "%-22s %10s req/s   p99 %8s   %s\n" "$1" "${rps[$1]}" "${p99[$1]}" "${errors[$1]:-no errors}"
}
wrk -t1 -c1 -d1s "http://127.0.0.1:$port$paper" >/dev/null 2>&1  # warm-up
# Alternating, so that a machine busy with something else weighs on both.
run "bare libevent: paper" "http://127.0.0.1:$((port + 1))$paper"
run "ours: paper" "http://127.0.0.1:$port$paper"
run "bare libevent: paper" "http://127.0.0.1:$((port + 1))$paper"
run "ours: paper" "http://127.0.0.1:$port$paper"
run "ours: /svrVersion" "http://127.0.0.1:$port/svrVersion"
run "nginx native: paper" "http://127.0.0.1:$((port + 2))$paper"
awk -v a="${total[ours: paper]}" -v b="${total[bare libevent: paper]}" -v n="${rps[nginx native: paper]}" \
  'BEGIN { printf "ratio ours/bare %.2f (both runs of each), ours/nginx native %.3f\n", a / b, a / 2 / n }'

start=$(date +%s.%N)
summary=$(python3 "$students" "$port" 60 77)
echo "60 students: $summary"
forwarded=0
for _ in $(seq 1200); do
  forwarded=$(curl -s "http://127.0.0.1:$webapi_port/_standin/requests?path=/api2/testResult" |
              python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
  [ "$forwarded" -ge 60 ] && break
  sleep 0.05
done
end=$(date +%s.%N)
distinct=$(curl -s "http://127.0.0.1:$webapi_port/_standin/requests?path=/api2/testResult" |
           python3 -c 'import json,sys; print(len({e["values"]["student_id"] for e in json.load(sys.stdin)["data"]}))')
awk -v s="$start" -v e="$end" -v f="$forwarded" -v d="$distinct" \
  'BEGIN { printf "60 uploads and results: %d forwarded (%d distinct students), the last %.2f s after the students started\n", f, d, e - s }'

touch "$work/stop"
wait "$host_pid"
kill "$nginx_pid" "$standin_pid" 2>/dev/null
wait 2>/dev/null
exit 0
