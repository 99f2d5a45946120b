#!/bin/bash
# agent_conf_nginx_check.sh <wine-run> <probe exe> <template> <work dir>:
# the working configuration the teacher client writes from our template must
# still be one the agent's kind of server accepts; Debian's nginx checks it.
set -euo pipefail
wine_run=$1 probe=$2 template=$3 work=$4
nginx=$(command -v nginx || echo /usr/sbin/nginx)
rm -rf "$work"
mkdir -p "$work/temp"
# The markers sit on CR LF lines, whatever line ends the checkout has.
sed 's/\r*$/\r/' "$template" > "$work/template.conf"
win() { echo "Z:${1//\//\\}"; }
"$wine_run" "$probe" "$(win "$work/template.conf")" "$(win "$work/nginx.conf")"
for port in 9500 9501 9502; do
  grep -q "listen $port;" "$work/nginx.conf" || { echo "listen $port missing"; exit 1; }
done
if grep -q '/usr/local/nginx\|/home/html' "$work/nginx.conf"; then
  echo "a server path was left"; exit 1
fi
# The local paths are Windows paths: to nginx each is one file name in the
# prefix, which is all the check needs.
"$nginx" -t -q -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
echo "nginx accepts the working configuration"
