#!/bin/bash
# read_audio_file of a two-hour recording (16 kHz mono 16-bit, 230 MB) with curl as the
# client (its answer to /dev/null), against `base64 -w0` of the same file to /dev/null: the
# wall time of each and the program's peak resident memory above its level before the call.
# With a second executable both programs run, interleaved; medians of the runs are printed.
#
#   bench/shell/read_back_curl.sh build-rel/src/app/tallywick [BASELINE_EXE] [RUNS]
set -euo pipefail
exe=$1
baseline=${2:-}
runs=${3:-5}
scratch=$(mktemp -d /tmp/tallywick-read-back-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

recording=$scratch/two_hours.wav
sox -n -r 16000 -c 1 -b 16 "$recording" synth 7200 whitenoise vol 0.05

# Starts one program over its own data folder; sets $url and $pid.
start() {
  local label=$1 program=$2 home=$scratch/$1
  local audio=$home/data/com.tallywick.app/audio
  mkdir -p "$audio" "$home/config"
  ln "$recording" "$audio/two_hours.wav"
  XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config TALLYWICK_LOG=warn DISPLAY= WAYLAND_DISPLAY= \
    "$program" --serve > "$home/out" 2> "$home/err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$home/out" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "$label printed no address" >&2; exit 1; }
  file="$audio/two_hours.wav"
  # Commands are served once the program's state is up.
  for _ in $(seq 600); do
    curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Tallywick-Token: ${url##*token=}" \
      -H 'Content-Type: application/json' -d '{}' "${url%%/?token=*}/ipc/get_app_mode" | grep -q 200 && break
    sleep 0.1
  done
  eval "${label}_url=\$url ${label}_pid=\$pid ${label}_file=\$file"
}

kib() { awk -v k="$2" '$1 == k {print $2}' "/proc/$1/status"; }

# One call: "seconds peak_above_MiB".
call() {
  local label=$1 url pid file
  eval "url=\$${label}_url pid=\$${label}_pid file=\$${label}_file"
  echo 5 > "/proc/$pid/clear_refs"
  local before
  before=$(kib "$pid" VmRSS:)
  local t
  t=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H "X-Tallywick-Token: ${url##*token=}" \
    -H 'Content-Type: application/json' --data "{\"filePath\":\"$file\"}" "${url%%/?token=*}/ipc/read_audio_file")
  echo "$t $(( ($(kib "$pid" VmHWM:) - before) / 1024 ))"
}

labels=(program)
start program "$exe"
if [ -n "$baseline" ]; then
  start baseline "$baseline"
  labels+=(baseline)
fi

declare -A times peaks
for _ in $(seq "$runs"); do
  s=$(date +%s.%N)
  base64 -w0 "$recording" > /dev/null
  times[base64]+="$(echo "$(date +%s.%N) - $s" | bc) "
  for l in "${labels[@]}"; do
    read -r t p < <(call "$l")
    times[$l]+="$t "
    peaks[$l]+="$p "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
b=$(echo "${times[base64]}" | median)
printf 'base64 -w0   %.3f s\n' "$b"
for l in "${labels[@]}"; do
  t=$(echo "${times[$l]}" | median)
  printf '%-12s %.3f s (%.2fx base64), peak %s MiB above idle\n' "$l" "$t" "$(echo "$t / $b" | bc -l)" \
    "$(echo "${peaks[$l]}" | median)"
done
echo "medians of $runs interleaved runs"
