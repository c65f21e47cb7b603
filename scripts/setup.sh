#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Idempotent: does nothing (quietly) when all packages are present.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build ccache make pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev libsqlite3-dev sqlite3
  libssh-dev librdkafka-dev libeigen3-dev libcairo2-dev libxgboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client kcat curl openssl wrk prometheus
  chromium chromium-driver python3-selenium python3-xgboost python3-numpy
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
