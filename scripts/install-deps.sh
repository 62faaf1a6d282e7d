#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# apt-get only fetches what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libexpected-dev libfmt-dev nlohmann-json3-dev
  liblmdb-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
  protobuf-compiler libprotobuf-dev
  openssl
  libplist-dev
  libgrpc++-dev protobuf-compiler-grpc
  libx11-dev xvfb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
