#!/bin/sh
# Makes the game's sounds with sox: three short effects and three music
# loops, small enough to keep in the repository. Run again after a change:
#   tools/sounds/make_sounds.sh [assets-dir]
set -eu
out="${1:-$(dirname "$0")/../../assets}/audio"
mkdir -p "$out"
cd "$out"

# Click: a short soft tick.
sox -n -r 22050 -c 1 -b 16 click.ogg synth 0.045 sine 1800 fade q 0.002 0.045 0.035 gain -6
# Typing in a field: softer and lower.
sox -n -r 22050 -c 1 -b 16 input_click.ogg synth 0.03 sine 1100 fade q 0.002 0.03 0.025 gain -12
# Error: two falling square tones.
sox -n -r 22050 -c 1 -b 16 e1.wav synth 0.12 square 330 fade q 0.005 0.12 0.03 gain -14
sox -n -r 22050 -c 1 -b 16 e2.wav synth 0.18 square 247 fade q 0.005 0.18 0.06 gain -14
sox e1.wav e2.wav error.ogg
rm -f e1.wav e2.wav
# Wheel: a ratchet of clicks, one turn of a second, looped while it spins.
sox -n -r 22050 -c 1 -b 16 tick.wav synth 0.012 square 2400 fade q 0.001 0.012 0.008 gain -10 pad 0 0.071
sox tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav tick.wav wheel.ogg
rm -f tick.wav

# Music (a name with "music" in it plays on the music channel): a few bars of chords over a soft pulse, each an endless loop.
# $1 name, $2 seconds per chord, then four chords of three notes each.
loop() {
  name=$1; len=$2; shift 2
  parts=""
  i=0
  while [ $# -ge 3 ]; do
    sox -n -r 22050 -c 1 -b 16 "c$i.wav" synth "$len" sine "$1" sine "$2" sine "$3" \
      remix - fade q 0.05 "$len" 0.25 tremolo 4 30 gain -16
    parts="$parts c$i.wav"
    i=$((i + 1))
    shift 3
  done
  # shellcheck disable=SC2086
  sox $parts "$name.wav"
  sox "$name.wav" -C 0 "$name.ogg" reverb 30 rate 22050
  rm -f $parts "$name.wav"
}
loop menu_music 1.6   261.6 329.6 392.0   220.0 261.6 329.6   174.6 220.0 261.6   196.0 246.9 293.7
loop game_play_music 0.8   293.7 370.0 440.0   329.6 415.3 493.9   246.9 311.1 370.0   293.7 370.0 440.0
loop loading_players_music 1.2   196.0 246.9 293.7   164.8 196.0 246.9   130.8 164.8 196.0   146.8 185.0 220.0
ls -l "$out"
