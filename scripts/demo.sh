#!/usr/bin/env bash
# Installs what is needed, builds, prepares the example sequence and runs the
# motion segmentation on it.
#
# The example is the pedestrian video shipped in Debian's opencv-doc package,
# decoded to PPM frames. By default the first 20 frames at 640x480 are used so the
# demo finishes in a few minutes; for the full-size video run for example
#   DEMO_WIDTH=768 DEMO_FRAMES=795 scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

width="${DEMO_WIDTH:-640}"
frames="${DEMO_FRAMES:-20}"
spacing="${DEMO_SPACING:-4}"
sequence="vtest_${width}_${frames}"

scripts/install-deps.sh --demo

cmake -S . -B build -UMOTIONSEG_DIRS -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target trajcluster densify

# Example video, fetched once as a Debian package and unpacked locally.
video="data/download/usr/share/doc/opencv-doc/examples/data/vtest.avi"
if [[ ! -f "$video" ]]; then
  mkdir -p data/download
  (cd data/download && apt-get download opencv-doc)
  dpkg-deb --fsys-tarfile data/download/opencv-doc_*.deb |
    tar -x -C data/download ./usr/share/doc/opencv-doc/examples/data/vtest.avi
  rm -f data/download/opencv-doc_*.deb
fi

# Frames "frameNNN.ppm" and the list "<sequence>.bmf" that names them.
seqdir="data/$sequence"
if [[ ! -f "$seqdir/$sequence.bmf" ]]; then
  mkdir -p "$seqdir"
  ffmpeg -loglevel error -y -i "$video" -vf "scale=${width}:-2" -frames:v "$frames" \
    -start_number 0 "$seqdir/frame%03d.ppm"
  count=$(find "$seqdir" -maxdepth 1 -name 'frame*.ppm' | wc -l)
  {
    echo "$count 1"
    for ((i = 0; i < count; i++)); do printf 'frame%03d.ppm\n' "$i"; done
  } > "$seqdir/$sequence.bmf.tmp"
  mv "$seqdir/$sequence.bmf.tmp" "$seqdir/$sequence.bmf"
fi

cat > data/demo.cfg <<CFG
# Configuration of the demo run (records: <i|f|c|s> <key> <value>).
s dataDir $root/data
s resultDir $root/res
s flowDirIn flow
s trackingDirOut tracking
s sparseSegmentationDirOut sparse
i show_tracking 1
CFG

count=$(find "$seqdir" -maxdepth 1 -name 'frame*.ppm' | wc -l)
build/bin/trajcluster data/demo.cfg "$sequence" 0 "$count" "$spacing"

run="res/Lanterna${spacing}_all_$(printf '%010.2f' 60)/$sequence"
cat > data/densify.cfg <<CFG
# Configuration of the demo's densify run.
s dataDir $root/$seqdir
s tracksDir $root/$run
s resultDir $root/$run
f lambda ${DEMO_LAMBDA:-100}
i maxiter ${DEMO_MAXITER:-300}
CFG
build/bin/densify data/densify.cfg frame000.ppm "Tracks${count}.dat" -1 dense

echo
echo "Results are in $root/$run/"
echo "  Tracks${count}.dat          labelled trajectories (track file)"
echo "  sparse/Segments*.ppm   trajectories drawn in the colour of their cluster"
echo "  tracking/Tracking*.ppm trajectories followed from frame to frame"
echo "  dense/*_dense.ppm      dense labelling of every frame"
echo "  dense/*_overlay.ppm    dense labelling over the frame"
echo "  Status${count}.txt, ComputationTime${count}.txt: logs"
