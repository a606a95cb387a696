# Shared by the benchmarks of the whole program (sourced first, REPO set): they run on the
# development build, build/dev unless VELK_BENCH_DEV_BUILD says otherwise, inside the end-to-end
# rig (its own display, compositor, bus and keyring).
dev_build="${VELK_BENCH_DEV_BUILD:-$REPO/build/dev}"

# in_dev_rig NAME SCRIPT [TOOL...]: outside the rig, runs SCRIPT again inside it on the
# development build and does not come back. Without the program in the build, or without one of
# the TOOLs anywhere in its tree, it says so under NAME and ends with 0: a bench is no test.
# Inside the rig it returns at once.
in_dev_rig() {
  local name="$1" script="$2" tool
  shift 2
  [ -z "${E2E_WORK:-}" ] || return 0
  if [ ! -x "$dev_build/velk-orrin" ]; then
    echo "$name: no development build in $dev_build (scripts/lib.sh build_dev_program)"
    exit 0
  fi
  for tool in "$@"; do
    if [ -z "$(find "$dev_build" -maxdepth 4 -type f -name "$tool" -perm -u+x 2> /dev/null | head -1)" ]; then
      echo "$name: no $tool in $dev_build (scripts/bench builds it)"
      exit 0
    fi
  done
  VELK_E2E_BUILD="$dev_build" VELK_E2E_SHOTS="$REPO/build/bench/screenshots" exec "$REPO/tests/e2e/rig.sh" "$script"
}
