#!/usr/bin/env bash
# Runs one task of a task list written by `motionseg plan`:
#   scripts/run-task.sh TASKFILE [INDEX]
# INDEX counts task lines from 0 and defaults to SLURM_ARRAY_TASK_ID plus
# MOTIONSEG_TASK_OFFSET (0 unless set), so the script serves as the batch
# script of a Slurm job array as it is. The task's
# arguments go to motionseg as they are (no shell). The program is $MOTIONSEG,
# else the one named in the task list, else motionseg on the PATH. Threads:
# SLURM_CPUS_PER_TASK, else OMP_NUM_THREADS, else 1. A task that succeeds
# leaves the marker tasks/done/<stage>.<INDEX> beside the task list: a
# durable record of its completion for scripts/run-slurm.sh --wait, which
# does not depend on how long the scheduler remembers the job.
set -euo pipefail

file="${1:?usage: run-task.sh TASKFILE [INDEX]}"
index="${2:-${SLURM_ARRAY_TASK_ID:-}}"
if [[ ! "$index" =~ ^[0-9]+$ ]]; then
  echo "run-task.sh: task index \"$index\" is not a number" >&2
  exit 2
fi
if [[ -z "${2:-}" && -n "${MOTIONSEG_TASK_OFFSET:-}" ]]; then
  [[ "$MOTIONSEG_TASK_OFFSET" =~ ^[0-9]+$ ]] || {
    echo "run-task.sh: MOTIONSEG_TASK_OFFSET is not a number" >&2
    exit 2
  }
  index=$((index + MOTIONSEG_TASK_OFFSET))
fi
if [[ ! -r "$file" ]]; then
  echo "run-task.sh: $file: cannot read the task list" >&2
  exit 2
fi

program="${MOTIONSEG:-}"
if [[ -z "$program" ]]; then
  program="$(sed -n 's/^# program //p' "$file" | head -n 1)"
fi
program="${program:-motionseg}"

line="$(grep -v '^#' "$file" | sed -n "$((index + 1))p")"
if [[ -z "$line" ]]; then
  echo "run-task.sh: $file: no task $index" >&2
  exit 2
fi
IFS=$'\t' read -r -a args <<< "$line"

threads="${SLURM_CPUS_PER_TASK:-${OMP_NUM_THREADS:-1}}"
export OMP_NUM_THREADS="$threads"
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
# The units take their threads from OMP_NUM_THREADS.
"$program" "${args[@]}"
done_dir="$(dirname "$file")/done"
mkdir -p "$done_dir"
: > "$done_dir/$(basename "$file" .tasks).$index"
