#!/usr/bin/env bash
# Times corvalune-eq against other ten-band equalizers on the same generated
# 60 s of 48 kHz stereo (16-bit): sox with ten biquad effects (bass, eight
# one-octave equalizer effects, treble), and the CAPS Eq10X2 and LSP
# parametric x16 stereo (ten filters on) LADSPA plugins through applyplugin.
#
# Each tool also runs a job that only reads and writes the file its own way:
# sox copying, applyplugin with the unity-gain amplifier of the LADSPA SDK,
# and the engine's file path with the equalizer off (bench_file_io). The
# table shows each equalizer net of that, in ns per sample-channel, against
# corvalune-eq and against the plain scalar cascade, timed in memory in the
# same run by bench_kernels. Rounds run interleaved; each job's fastest round
# counts. A job's time is the processor time it took (user and system): the
# wall time also holds waiting for the disk (corvalune-eq syncs its output
# before renaming it), which on a shared machine varies more than the work.
#
# usage: bench/peers.sh [ROUNDS]   (default 5; build in $CORVALUNE_BUILD)
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

rounds=${1:-5}
seconds=60
rate=48000
channels=2
gains=(6 6 3 0 -3 -3 0 2 4 4)
centres=(31.5 63 125 250 500 1000 2000 4000 8000 16000)

need_packages sox ladspa-sdk caps lsp-plugins-ladspa
cmake -S "$CORVALUNE_ROOT" -B "$CORVALUNE_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$CORVALUNE_BUILD" --target corvalune-eq bench_file_io bench_kernels -j 4 >/dev/null

ladspa=/usr/lib/ladspa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=$work/in.wav
sox -R -n -r "$rate" -c "$channels" -b 16 "$in" synth "$seconds" pinknoise gain -6

# The same gains for every tool, in their own terms.
eq_gains=$(IFS=,; echo "${gains[*]}")
sox_effects=(bass "${gains[0]}" 44.5)
for i in 1 2 3 4 5 6 7 8; do
  sox_effects+=(equalizer "${centres[$i]}" 1o "${gains[$i]}")
done
sox_effects+=(treble "${gains[9]}" 11314)
# LSP: bypass, input and output gain, IIR mode, no analysis, then per filter
# type (1 = bell), mode, slope (one section), solo, mute, frequency, linear
# gain, quality factor and hue; the six filters past the tenth are off.
lsp_controls=(0 1 1 0 0 0.2 1 1 0 0 0 0 0)
for i in $(seq 0 15); do
  if [ "$i" -lt 10 ]; then
    g=$(awk -v db="${gains[$i]}" 'BEGIN { printf "%.6f", 10 ^ (db / 20) }')
    lsp_controls+=(1 0 0 0 0 "${centres[$i]}" "$g" 1.41 0)
  else
    lsp_controls+=(0 0 0 0 0 1000 1 1 0)
  fi
done

jobs=(corvalune corvalune_io sox sox_io caps lsp ladspa_io)
run_job() {
  local out=$work/out.wav
  case $1 in
    corvalune) "$CORVALUNE_BUILD/tools/corvalune-eq" --gains "$eq_gains" "$in" "$out" ;;
    corvalune_io) "$CORVALUNE_BUILD/bench/bench_file_io" "$in" "$out" ;;
    sox) sox "$in" "$out" "${sox_effects[@]}" ;;
    sox_io) sox "$in" "$out" ;;
    caps) applyplugin "$in" "$out" "$ladspa/caps.so" Eq10X2 "${gains[@]}" ;;
    lsp) applyplugin "$in" "$out" "$ladspa/lsp-plugins-ladspa-1.2.5.so" \
      http://lsp-plug.in/plugins/ladspa/para_equalizer_x16_stereo "${lsp_controls[@]}" ;;
    ladspa_io) applyplugin "$in" "$out" "$ladspa/amp.so" amp_stereo 1 ;;
  esac
}

TIMEFORMAT='%3U %3S'
declare -A best
for job in "${jobs[@]}"; do
  run_job "$job" >/dev/null 2>&1 || { echo "peers: $job failed" >&2; run_job "$job"; exit 1; }
  best[$job]=
done
for ((r = 1; r <= rounds; r++)); do
  for job in "${jobs[@]}"; do
    ns=$( { time run_job "$job" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.0f", ($1 + $2) * 1e9 }')
    if [ -z "${best[$job]}" ] || [ "$ns" -lt "${best[$job]}" ]; then best[$job]=$ns; fi
  done
done

# The plain cascade and the chosen routine in memory, S16_LE stereo.
kernels=$("$CORVALUNE_BUILD/bench/bench_kernels" \
  --benchmark_filter='^S16_LE/[a-z0-9]+/2ch/signal$' --benchmark_repetitions=3 2>/dev/null)
plain_ns=$(awk -F'|' '$2 ~ /S16_LE/ && $3 ~ / 2 / && $4 ~ /plain/ { gsub(/ /, "", $5); print $5; exit }' <<<"$kernels")
# The routine a new state chooses here, as bench_kernels names it.
chosen=$(awk '/ against the plain loop/ { print $1; exit }' <<<"$kernels")
chosen_ns=$(awk -F'|' -v rt=" ${chosen:-plain} " '$2 ~ /S16_LE/ && $3 ~ / 2 / && $4 == rt { gsub(/ /, "", $5); print $5; exit }' <<<"$kernels")

samples=$((seconds * rate * channels))
row() { # name job io_job
  awk -v name="$1" -v total="${best[$2]}" -v io="${best[$3]}" -v samples="$samples" \
    -v ours="$(((best[corvalune] - best[corvalune_io])))" -v plain="$plain_ns" 'BEGIN {
      net = total - io; ns = net / samples
      printf "| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f |\n", name, total / 1e6, io / 1e6,
        net / 1e6, ns, net / ours, plain / ns }'
}
echo
echo "$seconds s of $rate Hz stereo, 16-bit WAV, fastest of $rounds interleaved rounds, processor time"
echo
echo "| equalizer | total CPU ms | own I/O CPU ms | net CPU ms | ns per sample-channel | time vs corvalune-eq | speed vs plain cascade |"
echo "|---|---|---|---|---|---|---|"
row "corvalune-eq (engine as chosen on this machine)" corvalune corvalune_io
row "sox, 10 biquad effects (bass, 8 x equalizer 1o, treble)" sox sox_io
row "CAPS Eq10X2 (LADSPA, applyplugin)" caps ladspa_io
row "LSP parametric EQ x16 stereo, 10 filters (LADSPA, applyplugin)" lsp ladspa_io
echo
echo "Plain scalar cascade in memory (bench_kernels, S16_LE stereo): $plain_ns ns per sample-channel"
awk -v net="$((best[corvalune] - best[corvalune_io]))" -v samples="$samples" \
  -v chosen="${chosen:-plain}" -v mem="$chosen_ns" 'BEGIN {
    ns = net / samples
    printf "Chosen routine (%s) in memory: %.2f ns per sample-channel; corvalune-eq net of its I/O: %.2f (%+.0f%%)\n",
      chosen, mem, ns, (ns / mem - 1) * 100 }'
