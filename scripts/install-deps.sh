#!/usr/bin/env bash
# Installs what the project needs from Debian's packages. Idempotent: when
# everything is present it returns at once without touching apt.
#   scripts/install-deps.sh          build and test dependencies (clang and its
#                                    libFuzzer runtime for the fuzz harnesses)
#   scripts/install-deps.sh --demo   also what the demo needs (today nothing more:
#                                    the toolkit decodes the example video itself)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libarpack2-dev liblapack-dev libblas-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libcli11-dev nlohmann-json3-dev
  python3-dev python3-venv python3-pip
  clang libclang-rt-14-dev
  slurm-wlm munge parallel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=""
if [[ "$(id -u)" != 0 ]]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
