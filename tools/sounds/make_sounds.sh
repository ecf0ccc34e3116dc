#!/bin/sh
# Makes the game's sounds with sox: a soft pop for buttons, a lighter tick for
# typing and voting, a friendly "uh-oh" for errors, the wheel's wooden
# ratchet, and three music loops (a bouncy menu tune, a lively tune for
# playing, and a gentle waiting-and-winners tune) played on plucked and
# bell-like voices over bass and a light beat. Small enough to keep in the
# repository. Run again after a change:
#   tools/sounds/make_sounds.sh [assets-dir]
set -eu
out=$(cd "${1:-$(dirname "$0")/../../assets}" && pwd)/audio
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R="-r 22050 -c 1 -b 16"

# Button: a short rounded "pop", a plucked note falling a little in pitch.
sox -n $R pop1.wav synth 0.09 pluck G5 gain -8 bend 0,-300,0.06 fade q 0.002 0.09 0.06
sox -n $R pop2.wav synth 0.09 sine 1568 fade q 0.001 0.05 0.045 gain -14
sox -m pop1.wav pop2.wav "$out/click.ogg"
# Typing and voting: a lighter, higher tick.
sox -n $R "$out/input_click.ogg" synth 0.05 pluck C7 fade q 0.001 0.05 0.04 gain -9
# Error: two soft falling notes ("uh-oh"), warm rather than harsh.
sox -n $R e1.wav synth 0.16 triangle E4 fade q 0.01 0.16 0.06 gain -5
sox -n $R e2.wav synth 0.32 triangle B3 fade q 0.01 0.32 0.22 gain -5
sox e1.wav e2.wav "$out/error.ogg" gain -3 reverb 20
# Wheel: wooden ticks of a ratchet, twelve to the second, looped while it spins.
sox -n $R t.wav synth 0.018 pluck A6 fade q 0.001 0.018 0.012 gain -6 pad 0 0.065
sox -n $R t2.wav synth 0.018 pluck E6 fade q 0.001 0.018 0.012 gain -9 pad 0 0.065
sox t.wav t2.wav t.wav t2.wav t.wav t2.wav t.wav t2.wav t.wav t2.wav t.wav t2.wav "$out/wheel.ogg"

# --- music ----------------------------------------------------------------
# note NAME LENGTH VOICE: one note of a melody; "r" rests.
note() {
  if [ "$1" = r ]; then
    sox -n $R "$4" trim 0 "$2"
  elif [ "$3" = bell ]; then
    sox -n $R "$4" synth "$2" sine "$1" sine "$1" fade q 0.005 "$2" "$2" remix - gain -10
  else
    sox -n $R "$4" synth "$2" pluck "$1" fade q 0.003 "$2" 0.08 gain -6
  fi
}
# melody OUT BEAT VOICE NOTES...: notes of one beat each ("-" holds the last one a beat longer).
melody() {
  o=$1; beat=$2; voice=$3; shift 3
  parts=""; i=0
  for n in "$@"; do
    note "$n" "$beat" "$voice" "m$i.wav"
    parts="$parts m$i.wav"; i=$((i + 1))
  done
  # shellcheck disable=SC2086
  sox $parts "$o"
  rm -f $parts
}
# bass OUT BEAT NOTES...: a round bass note on every beat.
bass() {
  o=$1; beat=$2; shift 2
  parts=""; i=0
  for n in "$@"; do
    sox -n $R "b$i.wav" synth "$beat" triangle "$n" fade q 0.005 "$beat" 0.1 gain -9
    parts="$parts b$i.wav"; i=$((i + 1))
  done
  # shellcheck disable=SC2086
  sox $parts "$o"
  rm -f $parts
}
# beat OUT BEAT COUNT: a soft kick on the beat and a shaker between.
beat() {
  sox -n $R k.wav synth 0.12 sine 110 gain -12 bend 0,-600,0.1 fade q 0.002 0.12 0.1
  sox -n $R s.wav synth 0.04 noise gain -24 highpass 5000 fade q 0.002 0.04 0.03
  half=$(echo "$2 / 2" | bc -l)
  sox k.wav -p pad 0 "$(echo "$half - 0.12" | bc -l)" | sox - kk.wav
  sox s.wav -p pad 0 "$(echo "$half - 0.04" | bc -l)" | sox - ss.wav
  sox kk.wav ss.wav one.wav
  parts=""; i=0
  while [ $i -lt "$3" ]; do parts="$parts one.wav"; i=$((i + 1)); done
  # shellcheck disable=SC2086
  sox $parts "$1"
}
# song NAME BEAT "MELODY" VOICE "BASS": mixes the three and loops cleanly.
song() {
  name=$1; b=$2
  # shellcheck disable=SC2086
  melody mel.wav "$b" "$4" $3
  # shellcheck disable=SC2086
  bass bas.wav "$b" $5
  count=$(echo $3 | wc -w)
  beat drum.wav "$b" "$count"
  sox -m -v 0.75 mel.wav -v 0.65 bas.wav -v 0.55 drum.wav mix.wav
  sox mix.wav -C 2 "$out/$name.ogg" gain -6 reverb 25 50 60 norm -4 rate 22050
  rm -f mel.wav bas.wav drum.wav mix.wav
}

# Menu: a bouncy tune in C major, 120 beats a minute, 16 beats.
song menu_music 0.5 \
  "E5 G5 C6 G5  A5 G5 E5 r  F5 A5 C6 A5  G5 E5 D5 r" pluck \
  "C3 G2 C3 G2  A2 E2 A2 E2 F2 C3 F2 C3  G2 D3 G2 B2"
# Playing: livelier, in D, 150 beats a minute, 16 beats.
song game_play_music 0.4 \
  "D5 F#5 A5 F#5  B5 A5 F#5 E5  G5 B5 D6 B5  A5 F#5 E5 D5" pluck \
  "D3 A2 D3 A2  B2 F#2 B2 F#2  G2 D3 G2 D3  A2 E3 A2 C#3"
# Waiting and winners: gentle bells in G, 100 beats a minute, 16 beats.
song loading_players_music 0.6 \
  "B4 D5 G5 D5  C5 E5 G5 E5  A4 C5 F#5 C5  D5 G5 B5 r" bell \
  "G2 D3 G2 D3  C3 G2 C3 G2  D3 A2 D3 A2  G2 D3 G2 D3"
ls -l "$out"
