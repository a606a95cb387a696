# Shared by the benchmarks (sourced, after tree.sh): where a process tree's memory lies.

# memory_kinds PID: one line for each process of the tree, its PSS and private memory and then
# both by kind of mapping, in MiB: libraries (code and data of .so files), the malloc heap
# ([heap], the main arena), malloc's thread arenas (anonymous rw blocks at 64 MiB boundaries),
# other anonymous memory (JavaScript heaps, GL textures and buffers, media buffers, large
# mallocs), shared memory (memfd and /dev/shm: the buffers the web and UI processes hand over),
# other mapped files (fonts, caches, data files) and stacks.
memory_kinds() {
  local pid
  for pid in $(tree "$1"); do
    [ -r "/proc/$pid/smaps" ] || continue
    awk -v name="$(cat "/proc/$pid/comm" 2> /dev/null)" '
      function kind(path, start, perms) {
        if (path ~ /\.so([.0-9]*)?$/ || path ~ /\.so[.0-9]* \(deleted\)$/) return "libs"
        if (path == "[heap]") return "heap"
        if (path ~ /^\[stack/) return "stacks"
        if (path ~ /^\/memfd:|^memfd:|^\/dev\/shm\/|^\/SYSV/) return "shm"
        if (path ~ /^\[/) return "anon"
        if (path != "") return "files"
        # 64 MiB is 2^26: six hexadecimal zeros and a seventh digit of 0, 4, 8 or c
        if (perms ~ /^rw/ && start ~ /[048c]000000$/) return "arenas"
        return "anon"
      }
      /^[0-9a-f]+-[0-9a-f]+ / {
        split($1, range, "-")
        path = ""
        for (i = 6; i <= NF; i++) path = path (i > 6 ? " " : "") $i
        k = kind(path, range[1], $2)
        next
      }
      $1 == "Pss:" { pss[k] += $2; total_pss += $2 }
      $1 == "Private_Clean:" || $1 == "Private_Dirty:" { priv[k] += $2; total_priv += $2 }
      END {
        n = split("libs heap arenas anon shm files stacks", kinds, " ")
        line = sprintf("  %-16s pss %4.0f private %4.0f |", name, total_pss / 1024, total_priv / 1024)
        for (i = 1; i <= n; i++)
          line = line sprintf(" %s %.0f/%.0f", kinds[i], pss[kinds[i]] / 1024, priv[kinds[i]] / 1024)
        print line
      }' "/proc/$pid/smaps"
  done
}
