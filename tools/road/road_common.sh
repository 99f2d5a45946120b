# Sourced by the road scripts that run the real programs of a run tree
# (tools/run-teacher.sh with QV_RUN_DIR): paths, processes and the per-user
# settings file they share.

winpath() { echo "Z:${1//\//\\}"; }

# tree_pids <run dir> <path under tree>: Linux pids of the run tree's Windows
# programs at that path (Wine shows a program's Windows path in its command
# line).
tree_pids() {
  local want cmdline args pid
  want="$(winpath "$1/tree")\\$2"
  for cmdline in /proc/[0-9]*/cmdline; do
    mapfile -d '' args 2>/dev/null <"$cmdline" || continue
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    case "${args[*]}" in *"$want"*) echo "$pid" ;; esac
  done
}

# save_config <wine-run> <run dir>: sets $config to the per-user config.cfg of
# the Wine prefix and keeps a copy for restore_config; the run then starts
# without one, as a first run does.
save_config() {
  local appdata config_dir
  appdata=$("$1" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
  config_dir=$("$1" winepath -u "$appdata\\Quavera\\Teacher" 2>/dev/null | tr -d '\r')
  config="$config_dir/config.cfg"
  saved_config=
  if [ -f "$config" ]; then
    saved_config="$2/config.cfg.saved"
    cp "$config" "$saved_config"
  fi
  rm -f "$config"
}
restore_config() {
  if [ -n "$saved_config" ]; then cp "$saved_config" "$config"; else rm -f "$config"; fi
}

# end_tree_programs <run dir>: ends every program of the run tree that is
# still there (a run cut short by its time limit leaves its teacher client,
# guardian or updater in the session, and the next run would meet their
# windows under the same tree's path), and waits until they are gone.
end_tree_programs() {
  local pids _
  for _ in $(seq 1 100); do
    pids=$(tree_pids "$1" "")
    [ -z "$pids" ] && return 0
    kill $pids 2>/dev/null
    sleep 0.1
  done
  echo "programs of the run tree did not end: $pids"
  return 1
}
