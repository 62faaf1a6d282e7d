#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# apt-get only fetches what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld mold pkg-config git clang-format-14
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev
  libexpected-dev libfmt-dev nlohmann-json3-dev
  liblmdb-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
  protobuf-compiler libprotobuf-dev
  openssl
  libplist-dev
  libgrpc++-dev protobuf-compiler-grpc
  libx11-dev xvfb
  tinyproxy libre2-dev
  nodejs
  libstb-dev libwebp-dev libturbojpeg0-dev
  libdeflate-dev
  liblz4-dev
  procps lsof
  chromium
  libexpat1-dev libicns-dev
  libicu-dev
  libarchive-dev libzstd-dev zstd zip unzip python3 libarchive-tools libdw-dev
  openbox libgtk-3-dev fonts-wqy-microhei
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

# The add-on's npm packages (node-addon-api, node-api-headers, ws), installed
# when addon/node_modules is missing or older than the lock file. Debian's npm
# package is installed only where no npm program exists: a Node.js build that
# ships its own npm conflicts with it.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm
fi
addon_dir="$(cd "$(dirname "$0")/.." && pwd)/addon"
if [[ -f "$addon_dir/package-lock.json" &&
      ! "$addon_dir/node_modules/.package-lock.json" -nt "$addon_dir/package-lock.json" ]]; then
  (cd "$addon_dir" && npm ci --no-audit --no-fund)
fi

# The console page's libraries and fonts (React, Emotion, Material UI, Babel
# standalone, Roboto, Material Icons; exact versions in the lock file), served
# by the console itself; installed like the add-on's packages.
web_dir="$(cd "$(dirname "$0")/.." && pwd)/src/console/console/web"
if [[ -f "$web_dir/package-lock.json" &&
      ! "$web_dir/node_modules/.package-lock.json" -nt "$web_dir/package-lock.json" ]]; then
  (cd "$web_dir" && npm ci --no-audit --no-fund --ignore-scripts)
fi
