#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
sanitize=OFF
build_type=Release
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_dir=build-sanitize; sanitize=ON; build_type=RelWithDebInfo ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

jobs="$(nproc)"
# Tests run as parallel processes that each use OpenMP: idle threads should
# sleep rather than spin on the shared cores. Results do not depend on it.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
cmake -S . -B "$build_dir" -UMOTIONSEG_DIRS -DCMAKE_BUILD_TYPE="$build_type" -DMOTIONSEG_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 600)

# The CUDA backend cannot run here, but it must keep compiling and linking.
if command -v nvcc > /dev/null 2>&1 && [[ -x scripts/build-cuda.sh ]]; then
  scripts/build-cuda.sh
fi
