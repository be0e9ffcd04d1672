#!/usr/bin/env bash
# Submits the task lists that `motionseg plan` wrote into OUTDIR as Slurm job
# arrays, one per stage, each waiting for the previous one:
#   flow -> cluster (one task per sequence) -> dense -> assemble
# where a sequence clustered in windows has, instead of its cluster task,
#   track (one task) -> window (one task per window) -> link (one task)
# (stages in the order flow cluster track window link dense assemble).
#
#   scripts/run-slurm.sh OUTDIR [--max-running N] [--wait] [--array-limit N] [-- SBATCH-OPTIONS...]
#
# Every array asks per task for the CPUs, memory and time its task list
# names (`motionseg plan` computes them from the frame size and length).
# --max-running N lets at most N tasks of an array run at once (default 64).
# A stage with more tasks than the cluster's MaxArraySize (or --array-limit N)
# becomes several arrays; the next stage waits for all of them.
# Tasks may be requeued and run again: they skip finished work. If a task
# fails, the later arrays are cancelled; fix the cause and run this script
# again: only unfinished work is done. --wait returns when the last array has
# ended, with status 0 only if every task completed. Completion is read from
# Slurm's accounting (sacct) when the cluster keeps one, else from the marker
# each finished task leaves in OUTDIR/tasks/done/: never from the
# controller's memory of the jobs, which forgets them MinJobAge seconds after
# they end. SBATCH-OPTIONS go to
# every sbatch call (for example --partition=gpu --account=vision). Job logs:
# OUTDIR/tasks/logs/. The program is $MOTIONSEG if set, else the one that
# wrote the plan, else motionseg on the PATH; it must be reachable from the
# nodes, as must OUTDIR and the inputs.
set -euo pipefail

usage() {
  echo "usage: run-slurm.sh OUTDIR [--max-running N] [--wait] [--array-limit N] [-- SBATCH-OPTIONS...]" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
outdir="$1"
shift
max_running=64
wait_end=""
array_limit=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --max-running) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; max_running="$2"; shift 2 ;;
    --wait) wait_end=yes; shift ;;
    --array-limit) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; array_limit="$2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
extra=("$@")

all_stages=(flow cluster track window link dense assemble)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tasks="$(cd "$outdir" 2> /dev/null && pwd)/tasks" || {
  echo "run-slurm.sh: $outdir: no such folder" >&2
  exit 2
}
for stage in "${all_stages[@]}"; do
  if [[ ! -r "$tasks/$stage.tasks" ]]; then
    echo "run-slurm.sh: $tasks/$stage.tasks: missing; run motionseg plan first" >&2
    exit 2
  fi
done
mkdir -p "$tasks/logs"
# Markers of an earlier submission say nothing about this one.
rm -rf "$tasks/done"

header() {  # header FILE KEY
  sed -n "s/^# $2 //p" "$1" | head -n 1
}

if [[ -z "$array_limit" ]]; then
  # Array indices must stay below MaxArraySize (1001 unless configured).
  max_array="$(scontrol show config 2> /dev/null | sed -n 's/^MaxArraySize *= *\([0-9]*\).*/\1/p')"
  array_limit=$(( ${max_array:-1001} - 1 ))
  [[ $array_limit -ge 1 ]] || array_limit=1
fi

jobs=()
previous=""
for stage in "${all_stages[@]}"; do
  file="$tasks/$stage.tasks"
  count="$(grep -cv '^#' "$file" || true)"
  if [[ "$count" -eq 0 ]]; then
    continue
  fi
  stage_jobs=()
  for ((offset = 0; offset < count; offset += array_limit)); do
    size=$(( count - offset < array_limit ? count - offset : array_limit ))
    args=(--parsable --job-name="motionseg-$stage"
      --array="0-$((size - 1))%$max_running"
      --cpus-per-task="$(header "$file" cpus)"
      --mem="$(header "$file" memory-mb)M"
      --time="$(header "$file" minutes)"
      --requeue --open-mode=append
      --export="ALL,MOTIONSEG_TASK_OFFSET=$offset"
      --output="$tasks/logs/$stage-%A_%a.log")
    if [[ -n "$previous" ]]; then
      args+=(--dependency="afterok:$previous" --kill-on-invalid-dep=yes)
    fi
    # The batch script is copied at submission; it finds its task by the
    # array index plus the offset.
    id="$(sbatch "${args[@]}" "${extra[@]}" "$here/run-task.sh" "$file")"
    id="${id%%;*}"
    echo "$stage: job array $id, tasks $offset to $((offset + size - 1)) of $count"
    stage_jobs+=("$id")
  done
  jobs+=("${stage_jobs[@]}")
  previous="$(IFS=:; echo "${stage_jobs[*]}")"
done

if [[ -z "$wait_end" || ${#jobs[@]} -eq 0 ]]; then
  exit 0
fi

# Wait until no array is queued or running (a job the controller has
# already forgotten has ended too).
for id in "${jobs[@]}"; do
  while [[ -n "$(squeue -h -j "$id" -o '%i' 2> /dev/null)" ]]; do
    sleep 2
  done
done

failed=0
accounting="$(scontrol show config 2> /dev/null | sed -n 's/^AccountingStorageType *= *//p')"
if [[ -n "$accounting" && "$accounting" != "accounting_storage/none" ]] && command -v sacct > /dev/null; then
  ids="$(IFS=,; echo "${jobs[*]}")"
  # One line per array task (requeued tasks show their last state).
  states="$(sacct -n -X -P -j "$ids" -o State 2> /dev/null | sed 's/ .*//' || true)"
  if [[ -z "$states" ]] || grep -qv '^COMPLETED$' <<< "$states"; then
    echo "run-slurm.sh: not every task completed:" $(sort <<< "$states" | uniq -c) >&2
    failed=1
  fi
else
  for stage in "${all_stages[@]}"; do
    count="$(grep -cv '^#' "$tasks/$stage.tasks" || true)"
    missing=0
    for ((index = 0; index < count; index++)); do
      [[ -e "$tasks/done/$stage.$index" ]] || missing=$((missing + 1))
    done
    if [[ $missing -gt 0 ]]; then
      echo "run-slurm.sh: $missing of $count $stage tasks did not complete" >&2
      failed=1
    fi
  done
fi
if [[ $failed -ne 0 ]]; then
  echo "run-slurm.sh: logs in $tasks/logs/" >&2
fi
exit "$failed"
