#!/usr/bin/env bash
# The Slurm recipe end to end where Slurm is installed (Debian's slurm-wlm and munge) and the
# test runs as root: a job array over a few images equals one tarn-batch run, record for record.
# Skipped (77) otherwise.
set -euo pipefail
batch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1; then
  echo "slurm-wlm and munge are not installed: the Slurm recipe is not tried"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "the Slurm recipe needs root to start its daemons: not tried"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$(dirname "$batch")
mkdir "$work/images"
for i in 1 2 3 4 5; do
  cp "$bin/MainImage.bmp" "$work/images/m$i.bmp"
done
printf 'no image' > "$work/images/bad.png"
cd "$work"
TARN_BATCH=$batch "$root/scripts/slurm-batch.sh" --setup --tasks 3 --patterns "$bin/Pattern.bmp" \
  --out "$work/slurm.jsonl" "$work/images"
"$batch" --quiet --patterns "$bin/Pattern.bmp" --out "$work/direct.jsonl" "$work/images" || true
if ! diff <(sed 's/"ms":[0-9]*,//' "$work/slurm.jsonl") <(sed 's/"ms":[0-9]*,//' "$work/direct.jsonl"); then
  echo "the job array's records differ from one run's"
  exit 1
fi
echo "the job array's $(wc -l < "$work/slurm.jsonl") records equal one run's"
