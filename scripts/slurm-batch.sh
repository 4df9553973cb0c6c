#!/usr/bin/env bash
# The README's Slurm recipe for tarn-batch, run on this machine: a job array of N tasks, each
# matching its shard of the input into a part file, then one merge of the parts in input order.
#
#   scripts/slurm-batch.sh [--setup] [--tasks N] --patterns PATTERN... --out FILE INPUT...
#
# It needs a running Slurm. With --setup it makes one here: Debian's slurm-wlm and munge (run as
# root), a single-node configuration for this machine in a private folder, and the daemons
# (munged, slurmctld, slurmd), stopped again at the end. Without Slurm and without --setup it
# says so and exits with 77 (the test suite's "skipped").
# The other options go to tarn-batch unchanged; the program is build/bin/tarn-batch unless
# TARN_BATCH names another.
set -euo pipefail
cd "$(dirname "$0")/.."

setup=false
tasks=4
args=()
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --setup) setup=true ;;
    --tasks) tasks="$2"; shift ;;
    --out) out="$2"; args+=(--out "@OUT@"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
if [ -z "$out" ]; then
  echo "slurm-batch: needs --out FILE (see the script's head)" >&2
  exit 2
fi
batch=${TARN_BATCH:-$PWD/build/bin/tarn-batch}
if [ ! -x "$batch" ]; then
  echo "slurm-batch: $batch is not built (scripts/build.sh tarn-batch)" >&2
  exit 1
fi

state=""
cleanup() {
  if [ -n "$state" ]; then
    [ -f "$state/slurmd.pid" ] && kill "$(cat "$state/slurmd.pid")" 2>/dev/null || true
    [ -f "$state/slurmctld.pid" ] && kill "$(cat "$state/slurmctld.pid")" 2>/dev/null || true
    [ -f "$state/munged.pid" ] && kill "$(cat "$state/munged.pid")" 2>/dev/null || true
    sleep 1
    rm -rf "$state"
  fi
}
[ -n "${TARN_SLURM_KEEP:-}" ] || trap cleanup EXIT

if $setup; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "slurm-batch: --setup needs root (it installs and starts Slurm)" >&2
    exit 1
  fi
  scripts/setup.sh slurm-wlm munge
  state=$(mktemp -d /tmp/tarn-slurm-XXXXXX)
  chmod 755 "$state"
  mkdir -p "$state/spool" "$state/ctld" "$state/munge"
  # munge: a key of its own and a socket in the private folder.
  dd if=/dev/urandom of="$state/munge/munge.key" bs=1024 count=1 status=none
  chown munge:munge "$state/munge" "$state/munge/munge.key" 2>/dev/null || true
  chmod 700 "$state/munge"
  chmod 400 "$state/munge/munge.key"
  socket="$state/munge/munge.socket"
  runuser -u munge -- /usr/sbin/munged --key-file="$state/munge/munge.key" --socket="$socket" \
    --pid-file="$state/munge/munged.pid" --log-file="$state/munge/munged.log" \
    --seed-file="$state/munge/munged.seed" 2>/dev/null ||
    /usr/sbin/munged -f --key-file="$state/munge/munge.key" --socket="$socket" \
      --pid-file="$state/munge/munged.pid" --log-file="$state/munge/munged.log" \
      --seed-file="$state/munge/munged.seed"
  cp "$state/munge/munged.pid" "$state/munged.pid" 2>/dev/null || true
  host=$(hostname -s)
  cpus=$(nproc)
  memory=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 / 2 ))
  cat > "$state/slurm.conf" <<EOF
ClusterName=tarn
SlurmctldHost=$host
AuthType=auth/munge
AuthInfo=socket=$socket
CryptoType=crypto/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
ReturnToService=2
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmdSpoolDir=$state/spool
StateSaveLocation=$state/ctld
SlurmUser=root
SwitchType=switch/none
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
JobCompType=jobcomp/none
NodeName=$host CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=tarn Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$state/slurm.conf"
  /usr/sbin/slurmctld -f "$SLURM_CONF"
  /usr/sbin/slurmd -f "$SLURM_CONF"
  for _ in $(seq 1 50); do
    if sinfo -h -o %T 2>/dev/null | grep -qE 'idle|mix|alloc'; then
      break
    fi
    sleep 0.2
  done
fi

if ! command -v sbatch >/dev/null 2>&1 || ! sinfo -h >/dev/null 2>&1; then
  echo "slurm-batch: no running Slurm here (run with --setup as root to make one); skipped" >&2
  exit 77
fi

# The recipe: one task per shard, one part file per task, then the merge.
parts="$out.part"
task=$(mktemp /tmp/tarn-slurm-task-XXXXXX.sh)
{
  echo '#!/usr/bin/env bash'
  printf 'exec %q --quiet --shard "$SLURM_ARRAY_TASK_ID/%d"' "$batch" "$tasks"
  # The options in their order (--patterns takes the words up to the next option); the output
  # is the task's part.
  for a in "${args[@]}"; do
    if [ "$a" = "@OUT@" ]; then
      printf ' %q"$SLURM_ARRAY_TASK_ID"' "$parts"
    else
      printf ' %q' "$a"
    fi
  done
  echo
} > "$task"
chmod 755 "$task"
# A task that reports failed images ends with status 1; its records are in its part all the same.
sbatch --wait --quiet --array="0-$((tasks - 1))" --cpus-per-task=1 --output="$parts.%a.log" \
  "$task" || true
rm -f "$task"
part_files=()
for ((k = 0; k < tasks; k++)); do
  part_files+=("$parts$k")
done
"$batch" --merge "$out" "${part_files[@]}"
rm -f "${part_files[@]}" "$parts".*.log
