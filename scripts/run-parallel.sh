#!/usr/bin/env bash
# Runs the task lists that `motionseg plan` wrote into OUTDIR on this machine
# with GNU parallel, stage after stage:
#   flow -> cluster (one task per sequence) -> dense -> assemble
# where a sequence clustered in windows has, instead of its cluster task,
#   track (one task) -> window (one task per window) -> link (one task)
# (stages in the order flow cluster track window link dense assemble).
#
#   scripts/run-parallel.sh OUTDIR [-j N] [--only STAGE]
#
# Every task runs single-threaded (OMP_NUM_THREADS=1) and N tasks run at
# once (default: the number of cores), so all cores stay busy. When a task
# fails no new task starts, the running ones finish, and the script exits
# non-zero; running it again does only the unfinished work. Logs of each
# stage's tasks: OUTDIR/tasks/logs/parallel-<stage>.log. The program is
# $MOTIONSEG if set, else the one that wrote the plan, else motionseg on the
# PATH. --only STAGE runs just that stage (one of the seven above),
# for instance the flow on a machine of its own.
set -euo pipefail

usage() {
  echo "usage: run-parallel.sh OUTDIR [-j N] [--only STAGE]" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
outdir="$1"
shift
jobs="$(nproc)"
all_stages=(flow cluster track window link dense assemble)
stages=("${all_stages[@]}")
while [[ $# -gt 0 ]]; do
  case "$1" in
    -j) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; jobs="$2"; shift 2 ;;
    --only) [[ "${2:-}" =~ ^(flow|cluster|track|window|link|dense|assemble)$ ]] || usage; stages=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
command -v parallel > /dev/null || {
  echo "run-parallel.sh: GNU parallel not found (install parallel)" >&2
  exit 2
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tasks="$(cd "$outdir" 2> /dev/null && pwd)/tasks" || {
  echo "run-parallel.sh: $outdir: no such folder" >&2
  exit 2
}
for stage in "${all_stages[@]}"; do
  if [[ ! -r "$tasks/$stage.tasks" ]]; then
    echo "run-parallel.sh: $tasks/$stage.tasks: missing; run motionseg plan first" >&2
    exit 2
  fi
done
mkdir -p "$tasks/logs"

export OMP_NUM_THREADS=1
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
unset SLURM_CPUS_PER_TASK
for stage in "${stages[@]}"; do
  file="$tasks/$stage.tasks"
  count="$(grep -cv '^#' "$file" || true)"
  if [[ "$count" -eq 0 ]]; then
    continue
  fi
  echo "$stage: $count tasks" >&2
  # -q quotes the command's words, so paths reach the task as they are.
  if ! seq 0 $((count - 1)) | parallel --will-cite -q -j "$jobs" --halt soon,fail=1 \
    --joblog "$tasks/logs/parallel-$stage.joblog" \
    "$here/run-task.sh" "$file" {} 2>> "$tasks/logs/parallel-$stage.log"; then
    tail -n 20 "$tasks/logs/parallel-$stage.log" >&2
    echo "run-parallel.sh: a $stage task failed; see $tasks/logs/parallel-$stage.log" >&2
    exit 1
  fi
done
