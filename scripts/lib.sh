# Shared by the scripts: install what is missing, build the front end and the native side.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  local wanted missing=()
  mapfile -t wanted < <(grep -v '^\s*#' "$REPO/scripts/debian-packages.txt" | sed '/^\s*$/d')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -q
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

install_node_packages() {
  cd "$REPO"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
}

build_front_end() {
  cd "$REPO"
  npx vite build --logLevel warn
}

# configure_native BUILD_DIR [cmake args...]: the native tree in BUILD_DIR, Ninja, BUILD_TYPE or
# RelWithDebInfo.
configure_native() {
  local dir="$1"; shift
  cmake -S "$REPO/native" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
}

# build_native BUILD_DIR [cmake args...]: configures and builds everything.
build_native() {
  local dir="$1"; shift
  configure_native "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
}

# build_targets BUILD_DIR "TARGETS..." [cmake args...]: configures and builds only the named targets.
build_targets() {
  local dir="$1" targets="$2"; shift 2
  configure_native "$dir" "$@"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" --target $targets
}

# The development program and what runs beside it (the stand-in service, the test tray host),
# in build/dev unless told: it reaches the stand-in on 127.0.0.1:48080 and 48182. More targets to
# build in the same tree may follow the folder.
build_dev_program() {
  build_targets "${1:-$REPO/build/dev}" "velk-orrin pet-service velk-tray-host${2:+ $2}" -DVELK_BUILD_ENV=dev -DVELK_TESTS=ON
}

# The release program (optimised, production environment, no tests) in build/release unless told:
# what scripts/run --prod starts and the benchmarks measure.
build_release_program() {
  BUILD_TYPE=Release build_targets "${1:-$REPO/build/release}" "velk-orrin velk-tray-host" -DVELK_BUILD_ENV=prod -DVELK_TESTS=OFF
}

# The fuzz targets (native/fuzz), in build/fuzz unless told: g++ with AddressSanitizer and
# UndefinedBehaviorSanitizer, driven by libFuzzer from libfuzzer-16-dev.
build_fuzz_targets() {
  build_targets "${1:-$REPO/build/fuzz}" velk_fuzz -DVELK_FUZZ=ON -DVELK_SANITIZE=address,undefined \
    -DVELK_DESKTOP=OFF -DVELK_TESTS=OFF
}

# fuzz_target_names: one name a line, as native/fuzz/<name>.cpp and native/fuzz/corpus/<name>/.
fuzz_target_names() {
  local source
  for source in "$REPO"/native/fuzz/*.cpp; do
    source="$(basename "$source" .cpp)"
    [ "$source" = coverage_counters ] || echo "$source"
  done
}

# For the fuzz runs: the sanitizers stop at the first fault, with a stack, and libFuzzer keeps the
# input that did it.
export_fuzz_options() {
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
}
