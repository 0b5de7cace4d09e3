# Shared by scripts/demo and its part inside the rig, scripts/demo-in-rig.
# shellcheck shell=bash

say() { echo "demo: $*" >&2; }
die() { say "$*"; exit 1; }

# Exit code of the part inside the rig when aplay or arecord ran dry.
# shellcheck disable=SC2034 # read by the scripts that source this file
readonly STREAM_GAP=3

# progress PID SECONDS LABEL: a bar while PID runs, for about SECONDS.
progress() {
  local pid=$1 total=$2 label=$3 start now elapsed filled bar tenths
  start=$(date +%s%N)
  local tty=${CORVALUNE_DEMO_TTY:-0}
  [ -t 2 ] && tty=1
  local last=-1
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%N)
    tenths=$(((now - start) / 100000000))
    elapsed=$((tenths / 10)).$((tenths % 10))
    filled=$((tenths * 30 / (total * 10)))
    [ "$filled" -gt 30 ] && filled=30
    bar=$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((30 - filled)) '' | tr ' ' '.')
    if [ "$tty" = 1 ]; then
      printf '\r  %s [%s] %5s / %d s' "$label" "$bar" "$elapsed" "$total" >&2
    elif [ $((tenths / 10)) -ne "$last" ]; then
      last=$((tenths / 10))
      printf '  %s [%s] %5s / %d s\n' "$label" "$bar" "$elapsed" "$total" >&2
    fi
    sleep 0.2
  done
  [ "$tty" = 1 ] && printf '\n' >&2
  return 0
}

# set_gains CARD GAIN...: every band control to its gain, then the switch
# on. The names are corvalune-eq's (--list-controls): the switch first, then
# the band controls in band order, then the preamp (left out here).
set_gains() {
  local card=$1 listed names b
  shift
  local gains=("$@")
  listed=$("$CORVALUNE_BUILD/tools/corvalune-eq" --list-controls) ||
    die "corvalune-eq cannot list the controls"
  # The preamp, listed last, is the ready PCM's softvol, not a band.
  listed=$(sed '/ Playback Volume$/d' <<<"$listed")
  mapfile -t names <<<"$listed"
  [ "${#names[@]}" -eq $((${#gains[@]} + 1)) ] ||
    die "corvalune-eq lists $((${#names[@]} - 1)) band controls for ${#gains[@]} gains"
  for ((b = 0; b < ${#gains[@]}; b++)); do
    amixer -q -c "$card" cset name="${names[b + 1]}" -- "${gains[b]}" ||
      die "amixer cannot set '${names[b + 1]}' on card $card"
    printf '  %-32s %+d dB\n' "${names[b + 1]}" "${gains[b]}" >&2
  done
  amixer -q -c "$card" cset name="${names[0]}" on ||
    die "amixer cannot switch '${names[0]}' on"
  printf '  %-32s on\n' "${names[0]}" >&2
}

# open_ready_pcm PCM: open it once with a tenth of a second of silence, so
# that the plugin creates its controls on the card.
open_ready_pcm() {
  head -c 19200 /dev/zero | aplay -q -D "$1" -t raw -f S16_LE -r 48000 -c 2 ||
    die "cannot open $1"
}
