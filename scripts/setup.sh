#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Idempotent: does nothing (quietly) when all packages are present.
# Also the ONNX runtime the export tests run, from the npm registry into the build
# tree ($BUILD, default build): its install script fetches from a host these machines
# cannot reach, so it is installed without scripts and uses its own CPU library.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build ccache make pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev libsqlite3-dev sqlite3
  libssh-dev librdkafka-dev libeigen3-dev libcairo2-dev libxgboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client kcat curl openssl wrk prometheus
  chromium chromium-driver python3-selenium python3-xgboost python3-numpy
)
# Node and npm from Debian unless a Node that brings its own npm is installed.
command -v node >/dev/null || PKGS+=(nodejs)
command -v npm >/dev/null || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
ORT="${BUILD:-build}/onnxruntime"
if [ ! -f "$ORT/node_modules/onnxruntime-node/package.json" ]; then
  echo "installing: onnxruntime-node into $ORT"
  mkdir -p "$ORT"
  (cd "$ORT" && npm install --ignore-scripts --no-audit --no-fund --silent onnxruntime-node >/dev/null)
fi
