#!/usr/bin/env bash
# Makes the program's own default samples, used when no packaged front end brings its own:
#   <out>/clicks/clic_high.wav, clic_low.wav   the click of the sound "estandar" (accent, beat)
#   <out>/cues/<key>.wav                        a spoken sample for every key that a count or a
#                                              section announcement asks for by default
# Every file is 48 kHz, mono, 16-bit WAV and starts on its first audible sample, so that a click or
# a spoken beat sounds on the sample it is scheduled for. The words are spoken by espeak-ng with
# its Spanish voice; sox makes the clicks and trims and converts the speech. Nothing is dithered,
# so the same tools make the same files.
#
#   make-default-samples.sh <out>     writes the files (each through a temporary file and a rename)
#   make-default-samples.sh --list    prints the files it writes, relative to <out>, one a line
set -euo pipefail

rate=48000

# Cue keys and the words spoken for them: the numbers a count speaks, the count-loop's
# "cuenta_inicial", and the section labels as the cue key rule writes them (lower case, "_" for
# a blank).
number_keys=(1 2 3 4 5 6 7 8 9 10 11 12)
word_keys=(cuenta_inicial intro pre_coro post_coro verso coro puente instrumental solo interludio outro final tag vamp
           refrain build bajar_intensidad subir_intensidad acentos cuenta)

list_files() {
  echo clicks/clic_high.wav
  echo clicks/clic_low.wav
  for key in "${number_keys[@]}" "${word_keys[@]}"; do echo "cues/$key.wav"; done
}

if [ "${1:-}" = "--list" ]; then
  list_files
  exit 0
fi

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <output folder> | --list" >&2
  exit 2
fi
out=$1

for tool in sox espeak-ng; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make-default-samples: $tool is missing (bash scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

mkdir -p "$out/clicks" "$out/cues"
work=$(mktemp -d "$out/.making.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Moves a finished file into place in one rename (the work folder is on the same file system).
place() { mv -f "$1" "$out/$2"; }

# A click: a cosine burst that starts at its peak and falls away within 30 ms.
click() {
  local name=$1 freq=$2 gain=$3
  sox -D -n -r "$rate" -b 16 -c 1 "$work/$name.wav" synth 0.03 sine "$freq" 0 25 fade q 0 0.03 0.03 gain "$gain"
  place "$work/$name.wav" "clicks/$name.wav"
}
click clic_high 2500 -3
click clic_low 1600 -6

# A spoken cue: espeak-ng's Spanish voice, leading and trailing silence trimmed (the first sample
# is the voice's onset), peak at -3 dBFS, at the program's rate.
speak() {
  local key=$1 text=$2
  espeak-ng -v es -w "$work/$key.raw.wav" -- "$text"
  sox -D "$work/$key.raw.wav" -r "$rate" -b 16 -c 1 "$work/$key.wav" \
    silence 1 0.01 1% reverse silence 1 0.01 1% reverse gain -n -3 rate -v "$rate"
  rm -f "$work/$key.raw.wav"
  if [ "$(soxi -s "$work/$key.wav")" -le 0 ]; then
    echo "make-default-samples: the spoken \"$text\" came out empty" >&2
    exit 1
  fi
  place "$work/$key.wav" "cues/$key.wav"
}
for key in "${number_keys[@]}"; do speak "$key" "$key"; done
for key in "${word_keys[@]}"; do speak "$key" "${key//_/ }"; done
