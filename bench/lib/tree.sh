# Shared by the benchmark scripts (sourced): a process and its descendants, their CPU and memory,
# and the demo account's sign-in for a run of the program.

tree() {  # pid: the pid and all its descendants
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
tree_ticks() {  # pid: user + system clock ticks of the tree
  local total=0 pid t
  for pid in $(tree "$1"); do
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2> /dev/null)"
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
tree_memory_kib() {  # pid field: one field of smaps_rollup (Pss, Rss) summed over the tree, in KiB
  local total=0 pid kb
  for pid in $(tree "$1"); do
    kb="$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$pid/smaps_rollup" 2> /dev/null)"
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
tree_pss_kib() { tree_memory_kib "$1" Pss; }  # pid: PSS of the tree in KiB
# A remembered sign-in for pet 7 of the demo account, so the program starts signed in.
store_bench_credential() {
  printf '{"tokenName":"tivro-pc","tokenValue":"%s","userId":1001,"nickName":"bench","img":"","petId":7}' \
    "bench-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')" |
    secret-tool store --label "login-credential.com.quorral.velk-orrin" xdg:schema com.quorral.velk-orrin.Credential \
      service com.quorral.velk-orrin user login-credential
}
# The behaviour engine off, so that the clip on show stays until a push changes it.
behaviour_engine_off() {
  demo_admin POST /__admin/reply "$(jq -cn --arg body '{"code":0,"msg":"ok","data":{"clips":[],"rules":{"enabled":false}}}' \
    '{method:"GET",path:"/pet-api/pet/behavior/profile",body:$body}')"
}
tree_private_kib() {  # pid: memory of the tree that no other process shares, in KiB; unlike PSS it
  # does not move when other programs on the machine map the same libraries
  local total=0 pid kb
  for pid in $(tree "$1"); do
    kb="$(awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {s += $2} END {print s + 0}' "/proc/$pid/smaps_rollup" 2> /dev/null)"
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
