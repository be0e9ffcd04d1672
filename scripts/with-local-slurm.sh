#!/usr/bin/env bash
# Runs a command against a throwaway single-node Slurm cluster on this
# machine, then stops the cluster again, also when the command fails or the
# script is interrupted.
#
#   scripts/with-local-slurm.sh [--timeout SECONDS] [--keep DIR] [--min-job-age SECONDS] COMMAND [ARGS...]
#
# The cluster lives in a temporary folder: its own munge key, munged socket,
# slurm.conf (this host's short name as controller and node), state and
# spool folders and free ports. Nothing of the machine's own Slurm or munge
# setup is used or changed. COMMAND runs with SLURM_CONF pointing at the
# cluster. --timeout ends COMMAND after SECONDS (default 1800) so a stuck
# job never leaves daemons behind; --keep DIR uses DIR (created, and left in
# place) instead of a temporary folder, for reading the daemons' logs.
# --min-job-age sets how long the controller remembers a finished job
# (Slurm's MinJobAge; default 300 s as in Slurm itself), so that scripts can
# be tested against a controller that forgets jobs early.
#
# Needs root (slurmd starts jobs as the submitting user) and Debian's
# slurm-wlm and munge. Exits non-zero with a message on standard error when
# the cluster cannot be brought up: callers must not mistake that for a
# passing run.
set -euo pipefail

timeout_s=1800
keep=""
min_job_age=300
while [[ $# -gt 0 ]]; do
  case "$1" in
    --timeout) timeout_s="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    --min-job-age) min_job_age="$2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "with-local-slurm.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "usage: with-local-slurm.sh [--timeout SECONDS] [--keep DIR] [--min-job-age SECONDS] COMMAND [ARGS...]" >&2
  exit 2
fi

fail() {
  echo "with-local-slurm.sh: $*" >&2
  exit 3
}

[[ "$(id -u)" == 0 ]] || fail "must run as root to start slurmd"
for tool in mungekey munged slurmctld slurmd sinfo setpriv; do
  command -v "$tool" > /dev/null || fail "$tool not found (install slurm-wlm and munge)"
done
getent passwd munge > /dev/null || fail "no munge user (install munge)"

if [[ -n "$keep" ]]; then
  mkdir -p "$keep"
  dir="$(cd "$keep" && pwd)"
else
  dir="$(mktemp -d /tmp/local-slurm.XXXXXX)"
fi
# munged runs as the munge user and must reach its folder through this one.
chmod 755 "$dir"

pids=()
stop_cluster() {
  local status=$?
  trap - EXIT INT TERM HUP
  # Stop in reverse order of start, each by the id it got at start.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2> /dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local n=0
    while kill -0 "${pids[i]}" 2> /dev/null && ((n < 50)); do
      sleep 0.2
      n=$((n + 1))
    done
    kill -KILL "${pids[i]}" 2> /dev/null || true
    wait "${pids[i]}" 2> /dev/null || true
  done
  if [[ $status -ne 0 && -d "$dir/log" ]]; then
    echo "with-local-slurm.sh: exit status $status; daemon logs follow" >&2
    tail -n 20 "$dir"/log/*.log >&2 2> /dev/null || true
  fi
  if [[ -z "$keep" ]]; then
    rm -rf "$dir"
  fi
  exit "$status"
}
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$dir/munge" "$dir/log" "$dir/state" "$dir/spool"
chown munge:munge "$dir/munge"
# Clients reach the socket through this folder: execute for all.
chmod 755 "$dir/munge"

# munge: a fresh key and a daemon of our own on its own socket.
setpriv --reuid=munge --regid=munge --init-groups \
  mungekey --create --keyfile="$dir/munge/munge.key" > /dev/null ||
  fail "mungekey could not create a key"
setpriv --reuid=munge --regid=munge --init-groups \
  munged --foreground --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed" \
  --log-file="$dir/munge/munged.log" > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [[ -S "$dir/munge/munge.socket" ]] && break
  kill -0 "${pids[-1]}" 2> /dev/null || break
  sleep 0.1
done
[[ -S "$dir/munge/munge.socket" ]] ||
  fail "munged did not start: $(cat "$dir/munge/munged.log" 2> /dev/null | tail -n 3)"

# Two ports nobody listens on.
port_free() {
  ! ss -Htln "sport = :$1" | grep -q . 
}
ports=()
port=$((20000 + RANDOM % 30000))
while [[ ${#ports[@]} -lt 2 ]]; do
  if port_free "$port"; then
    ports+=("$port")
  fi
  port=$((port + 1))
done

host="$(hostname -s)"
cpus="$(nproc)"
memory_mb="$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)"
: > "$dir/plugstack.conf"
cat > "$dir/slurm.conf" << EOF
ClusterName=local
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=sched_interval=2
ReturnToService=2
MailProg=/bin/true
MinJobAge=$min_job_age
KillWait=5
NodeName=$host CPUs=$cpus RealMemory=$memory_mb State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"

slurmctld -D -i -f "$SLURM_CONF" > "$dir/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" > "$dir/log/slurmd.out" 2>&1 &
pids+=($!)

idle=""
for _ in $(seq 120); do
  for p in "${pids[@]}"; do
    kill -0 "$p" 2> /dev/null || fail "a daemon exited at start: $(tail -n 5 "$dir"/log/*.out "$dir"/log/*.log 2> /dev/null)"
  done
  state="$(sinfo -h -N -n "$host" -o '%T' 2> /dev/null || true)"
  if [[ "$state" == idle* ]]; then
    idle=yes
    break
  fi
  sleep 0.5
done
[[ -n "$idle" ]] || fail "node $host did not become idle (state: ${state:-none})"

status=0
timeout --foreground --kill-after=10 "$timeout_s" "$@" || status=$?
if [[ $status -eq 124 ]]; then
  echo "with-local-slurm.sh: command timed out after $timeout_s s" >&2
fi
exit "$status"
