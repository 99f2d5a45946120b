# Sourced by tools/i686-emulated.sh and tools/refuse-32bit.sh.
#
# identity_userns_exec <marker variable> <command...>: runs the command in a
# new user and mount namespace whose user and group maps take every id to
# itself, with <marker variable>=1 in its environment, and exits with its
# status. Such a namespace may mount a binfmt_misc of its own (kernel 6.7 or
# later) without touching the machine's handlers, and files keep their
# owners, so the peers that drop to another user (nginx) still can. Only a
# process that is root outside may write such a map, and only once the
# child is inside: the child waits on a pipe until it is written.
identity_userns_exec() {
  local marker=$1
  shift
  local sync child
  sync=$(mktemp -u)
  mkfifo "$sync"
  env "$marker=1" unshare --user --mount \
    bash -c 'read -r _ < "$0" && rm -f "$0" && exec "$@"' "$sync" "$@" &
  child=$!
  while [ "$(readlink "/proc/$child/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$child" 2>/dev/null || break
    sleep 0.05
  done
  echo "0 0 4294967295" > "/proc/$child/uid_map"
  echo "0 0 4294967295" > "/proc/$child/gid_map"
  echo go > "$sync"
  local status=0
  wait "$child" || status=$?
  exit "$status"
}

# The binfmt_misc magic and mask of i386 ELF executables and shared objects
# (e_ident class 1, little-endian, e_machine 3), as qemu's own registration
# has them.
I386_ELF_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_ELF_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
