#!/usr/bin/env bash
# Installs everything Quorvela needs to build, test and run on Debian 12.
# Safe to run again: apt-get skips what is already there. Works as root or
# through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  # engine and desktop client
  libsdl2-dev libsdl2-ttf-dev libsdl2-image-dev libsdl2-mixer-dev libfribidi-dev libharfbuzz-dev
  fonts-noto-core xvfb xauth sox
  # networking, storage and the server
  libenet-dev libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libpq-dev libpqxx-dev postgresql zlib1g-dev
  # several backend nodes: presence, notifications and matchmaking through Redis
  redis-server libhiredis-dev
  libspdlog-dev libcli11-dev libtomlplusplus-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev linux-perf
  # lexical data for the bots' word lists
  wordnet-base dict-freedict-eng-ara dict-freedict-ara-eng iso-codes hunspell-ar
  # how common an English word is, for words never met in WordNet's tagged texts
  wamerican wamerican-small
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
