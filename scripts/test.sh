#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: the C++
# tests through CTest, then the Python package's tests with pytest.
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

# The Python package, installed as a user installs it: pip builds it from
# this tree in a fresh virtual environment (build tools from PyPI), and its
# tests compare it with the programs built above.
if [[ "$sanitize" == OFF ]]; then
  venv="$build_dir/pyvenv"
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]"
  MOTIONSEG_BIN="$PWD/$build_dir/bin" "$venv/bin/pytest" -p no:cacheprovider python/tests
fi

# The CUDA backend cannot run here, but it must keep compiling and linking.
if command -v nvcc > /dev/null 2>&1 && [[ -x scripts/build-cuda.sh ]]; then
  scripts/build-cuda.sh
fi
