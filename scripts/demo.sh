#!/usr/bin/env bash
# Installs what is needed, builds motionseg, fetches the example video and
# segments the moving objects in it.
#
# The example is the pedestrian video shipped in Debian's opencv-doc package,
# decoded by the toolkit itself. By default the first 20 frames at 640x480
# with a trajectory spacing of 4 pixels are used so the demo finishes in a few
# minutes; for the full-size video run for example
#   DEMO_WIDTH=768 DEMO_FRAMES=795 scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

width="${DEMO_WIDTH:-640}"
frames="${DEMO_FRAMES:-20}"
spacing="${DEMO_SPACING:-4}"

scripts/install-deps.sh --demo

cmake -S . -B build -UMOTIONSEG_DIRS -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target motionseg

# Example video, fetched once as a Debian package and unpacked locally.
video="data/download/usr/share/doc/opencv-doc/examples/data/vtest.avi"
if [[ ! -f "$video" ]]; then
  mkdir -p data/download
  (cd data/download && apt-get download opencv-doc)
  dpkg-deb --fsys-tarfile data/download/opencv-doc_*.deb |
    tar -x -C data/download ./usr/share/doc/opencv-doc/examples/data/vtest.avi
  rm -f data/download/opencv-doc_*.deb
fi

out="res/vtest_${width}_${frames}_${spacing}"
build/bin/motionseg "$video" -o "$out" --frames "$frames" --width "$width" \
  --spacing "$spacing" --lambda "${DEMO_LAMBDA:-100}" --iterations "${DEMO_ITERATIONS:-300}"

echo
echo "Results are in $root/$out/"
echo "  overlay video: $root/$out/overlay.mp4"
echo "  masks:         $root/$out/masks/NNNNN.png (value = cluster label + 1)"
echo "  also: tracks.dat (labelled trajectories), points/ (trajectories in cluster colours),"
echo "        summary.json (clusters, time and memory per stage)"
