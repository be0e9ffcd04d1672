#!/usr/bin/env bash
# libFuzzer harnesses of the readers (fuzz/), built with clang.
#
#   scripts/fuzz.sh build DIR              configure and build every harness in DIR
#   scripts/fuzz.sh check DIR NAME RUNS    replay NAME's regression inputs and seeds,
#                                          then fuzz it from a fixed seed for RUNS
#                                          executions (the CTest form: the same inputs
#                                          on every machine, however fast)
#   scripts/fuzz.sh campaign [SECS] [NAME...]
#                                          long local campaign in build-fuzz/ (default
#                                          600 s per harness, all harnesses), growing
#                                          build-fuzz/corpus/NAME; findings are kept in
#                                          build-fuzz/findings/NAME/
#
# A finding is fixed in the reader and its input committed to
# fuzz/regressions/NAME/, which every check replays. Exit status 77 means
# clang++ is not installed (CTest reports the test as skipped).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

need_clang() {
  if ! command -v clang++ > /dev/null 2>&1; then
    echo "clang++ not found: the fuzz harnesses need clang and its libFuzzer runtime (scripts/install-deps.sh installs them); skipped"
    exit 77
  fi
}

# Scratch files of the harnesses (one small file per process): memory-backed
# where possible, which makes the file readers ten times faster to fuzz.
scratch_dir() {
  if [[ -d /dev/shm && -w /dev/shm ]]; then echo /dev/shm; else echo "$1"; fi
}

harnesses() {
  local f
  for f in "$root"/fuzz/*_fuzzer.cpp; do
    f="$(basename "$f")"
    echo "${f%_fuzzer.cpp}"
  done
}

build() {
  local dir="$1"
  need_clang
  mkdir -p "$dir"
  local log="$dir/configure.log"
  cmake -S "$root/fuzz" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$log" 2>&1 || {
    cat "$log"
    exit 1
  }
  cmake --build "$dir" -j "$(nproc)"
}

# Runs the harness over the committed inputs once; any crash fails.
replay() {
  local bin="$1" name="$2" dirs=()
  [[ -d "$root/fuzz/regressions/$name" ]] && dirs+=("$root/fuzz/regressions/$name")
  [[ -d "$root/fuzz/corpus/$name" ]] && dirs+=("$root/fuzz/corpus/$name")
  ((${#dirs[@]})) || return 0
  "$bin" -runs=0 -close_fd_mask=3 "${dirs[@]}"
}

# Each input may take 30 s before it counts as a hang: generous, because a
# busy machine can starve the video decoder's threads; a real hang still fails.
check() {
  local dir="$1" name="$2" runs="$3"
  need_clang
  local bin="$dir/${name}_fuzzer"
  if [[ ! -x "$bin" ]]; then
    echo "harness $bin is not built (run: scripts/fuzz.sh build $dir)"
    exit 1
  fi
  replay "$bin" "$name"
  local work="$dir/work/$name" findings="$dir/findings/$name"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  TMPDIR="$(scratch_dir "$dir")" "$bin" -seed=1 -runs="$runs" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$root/fuzz/corpus/$name" || {
    echo "fuzz finding for $name in $findings/: fix the reader, then commit the input to fuzz/regressions/$name/"
    exit 1
  }
}

campaign() {
  local seconds="${1:-600}"
  shift || true
  local names=("$@")
  ((${#names[@]})) || mapfile -t names < <(harnesses)
  local dir="$root/build-fuzz"
  build "$dir"
  local name
  for name in "${names[@]}"; do
    local bin="$dir/${name}_fuzzer" corpus="$dir/corpus/$name" findings="$dir/findings/$name"
    mkdir -p "$corpus" "$findings"
    replay "$bin" "$name"
    echo "== $name: $seconds s"
    TMPDIR="$(scratch_dir "$dir")" nice -n 19 "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$root/fuzz/corpus/$name" || echo "== $name: finding in $findings/"
  done
}

case "${1:-}" in
  build) build "${2:?build DIR}" ;;
  check) check "${2:?check DIR NAME RUNS}" "${3:?NAME}" "${4:?RUNS}" ;;
  campaign) shift; campaign "$@" ;;
  *) sed -n '2,17p' "$0"; exit 2 ;;
esac
