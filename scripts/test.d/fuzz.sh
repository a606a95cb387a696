#!/usr/bin/env bash
# The fuzz targets (native/fuzz): each one runs over its committed corpus (every crasher found so
# far is in it), then fuzzes for a few seconds from a fixed seed. Each of the two runs is one
# test; a crash, a sanitizer report or a time-out fails it. Ends with "N passed, N failed".
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
export_fuzz_options
set +e
dir="$REPO/build/fuzz"
logs="$REPO/build/test-report/fuzz"
mkdir -p "$logs"
seconds="${FUZZ_SECONDS:-3}"
if ! build_fuzz_targets "$dir" > "$logs/build.log" 2>&1; then
  echo "FAILED: the fuzz build (log: build/test-report/fuzz/build.log)"
  grep -m5 -E 'error|FAILED' "$logs/build.log" | sed 's/^/    /'
  echo "0 passed, 1 failed"
  exit 1
fi
passed=0
failed=0
result() {  # name status log
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "passed: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1 (log: ${3#"$REPO"/})"
    grep -m4 -E 'ERROR: |runtime error|SUMMARY|Test unit written|deadly signal' "$3" | sed 's/^/    /'
  fi
}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
while IFS= read -r name; do
  program="$dir/fuzz/fuzz_$name"
  corpus="$REPO/native/fuzz/corpus/$name"
  # Every committed input once, as it is.
  "$program" -runs=0 -timeout=10 -artifact_prefix="$logs/crash-$name-" "$corpus" > "$logs/$name-corpus.log" 2>&1
  result "$name over its corpus" $? "$logs/$name-corpus.log"
  # Then a short search from a fixed seed, its new inputs kept aside.
  mkdir -p "$scratch/$name"
  "$program" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -dict="$REPO/native/fuzz/json.dict" \
    -artifact_prefix="$logs/crash-$name-" "$scratch/$name" "$corpus" > "$logs/$name-search.log" 2>&1
  result "$name for ${seconds}s from seed 1" $? "$logs/$name-search.log"
done < <(fuzz_target_names)
echo "$passed passed, $failed failed"
