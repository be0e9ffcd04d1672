#!/usr/bin/env bash
# Compiles and links the GPU build (grid on the CUDA runtime, densify and
# the grid benchmark) in build-cuda/. Nothing is run: this only keeps the
# CUDA backend building. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build-cuda"

if ! command -v nvcc >/dev/null 2>&1; then
  echo "build-cuda.sh: nvcc is not on the PATH" >&2
  exit 1
fi

cmake -S "${root}" -B "${build}" -DDENSIFY_CUDA=ON -DMOTIONSEG_TESTS=OFF -DMOTIONSEG_BENCH=ON \
  -DCMAKE_CUDA_COMPILER="$(command -v nvcc)" >/dev/null

# Only the targets whose code depends on the backend: grid's and densify's
# libraries, programs and benchmarks.
mapfile -t targets < <(cmake --build "${build}" --target help |
  sed -nE 's/^\.\.\. ((grid|densify)[A-Za-z0-9_]*)( .*)?$/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "build-cuda.sh: no grid or densify targets configured" >&2
  exit 1
fi
echo "build-cuda.sh: building ${targets[*]}"

cmake --build "${build}" --target "${targets[@]}" -j2
