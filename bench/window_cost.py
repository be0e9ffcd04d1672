#!/usr/bin/env python3
"""Cost of the clustering over ranges of growing length, one graph against
windows.

    bench/window_cost.py --video VIDEO --work DIR [--build build]
        [--lengths 100,200,400] [--width 640] [--spacing 4]
        [--flow-from CACHE] [--configs "0;default"] [--threads 3]

For every length L the script runs the tracking and clustering unit
(`motionseg cluster`) on the first L frames, once per configuration: "0" is
--window 0 (one graph over the range), "default" the motionseg defaults,
and any other entry is passed as options ("--window 40 --overlap 10").
The flow is cached per length under DIR/flow-L; a cache made for more
frames of the same video (--flow-from) lends its files, since the flow of
a frame pair does not depend on the range. It prints the clustering
stage's wall and processor seconds, processor milliseconds per frame and
the process's peak memory (resident high-water mark) from the unit's time
record.

With --units, every length is also run as the units of a planned run, each
its own process: `track` (trajectories of the whole range to disk),
`window --index W` for every window, and `link`. One line per unit gives
its frames, the trajectories it clustered (windows) and its peak memory:
the clustering of a long range costs what its largest window costs, and
what the track and link units hold grows only with the per-trajectory
bookkeeping.
"""
import argparse
import glob
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"window_cost.py: {' '.join(command)} failed ({result.returncode}):\n{result.stderr}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--video", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--build", default="build")
    parser.add_argument("--lengths", default="100,200,400")
    parser.add_argument("--width", default="640")
    parser.add_argument("--spacing", default="4")
    parser.add_argument("--flow-from", default="")
    parser.add_argument("--configs", default="0;default")
    parser.add_argument("--threads", default="3")
    parser.add_argument("--units", action="store_true",
                        help="also run the track, window and link units apart (windowed default)")
    args = parser.parse_args()
    motionseg = os.path.join(args.build, "bin", "motionseg")
    work = os.path.abspath(args.work)
    common = ["--width", args.width, "--spacing", args.spacing, "--threads", args.threads, "-q"]
    print(f"{'frames':>6} {'config':24} {'wall s':>8} {'cpu s':>8} {'cpu ms/frame':>12} {'peak MB':>8}")
    for length in [int(x) for x in args.lengths.split(",")]:
        cache = os.path.join(work, f"flow-{length}")
        selection = [args.video, "--frames", str(length), "--width", args.width]
        if args.flow_from and not os.path.exists(os.path.join(cache, "fingerprint.txt")):
            # One pair computed here stamps the cache for this range.
            run([motionseg, "flow"] + selection + ["--pairs", "0:1", "--flow-cache", cache, "-q"])
            for pair in range(1, length - 1):
                for kind in ("Forward", "Backward"):
                    name = f"{kind}Flow{pair:03d}.flo"
                    target = os.path.join(cache, name)
                    if not os.path.exists(target):
                        os.link(os.path.join(args.flow_from, name), target)
        run([motionseg, "flow"] + selection + ["--pairs", f"0:{length - 1}", "--flow-cache", cache,
                                               "--threads", args.threads, "-q"])
        for config in args.configs.split(";"):
            options = ["--window", "0"] if config == "0" else [] if config == "default" else shlex.split(config)
            out = os.path.join(work, f"run-{length}-{config.replace(' ', '_')}")
            shutil.rmtree(out, ignore_errors=True)
            run([motionseg, "cluster", args.video, "-o", out, "--flow-cache", cache, "--frames", str(length)]
                + common + options)
            record = sorted(glob.glob(os.path.join(out, ".motionseg", "time-tracking-*.json")))
            stages = json.load(open(record[-1]))["stages"]
            c = stages["clustering"]
            print(f"{length:6d} {config:24} {c['wall']:8.1f} {c['cpu']:8.1f} "
                  f"{1000 * c['cpu'] / length:12.0f} {c['peak_memory_bytes'] / 2**20:8.0f}", flush=True)
        if args.units:
            run_units(motionseg, args.video, work, cache, length, common)


def members_of(labels_file):
    """Trajectories of a window's labels file (the count after its header and stamp)."""
    data = open(labels_file, "rb").read()
    at = data.index(b"\n") + 1
    stamp = struct.unpack_from("=Q", data, at)[0]
    return struct.unpack_from("=Q", data, at + 8 + stamp + 4)[0]


def run_units(motionseg, video, work, cache, length, common):
    out = os.path.join(work, f"units-{length}")
    shutil.rmtree(out, ignore_errors=True)
    base = [video, "-o", out, "--flow-cache", cache, "--frames", str(length)] + common
    state = os.path.join(out, ".motionseg")
    run([motionseg, "track"] + base)
    windows = 0
    while True:
        result = subprocess.run([motionseg, "window"] + base + ["--index", str(windows)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode == 2:
            break  # past the last window
        if result.returncode != 0:
            sys.exit(f"window_cost.py: window {windows} failed:\n{result.stderr}")
        windows += 1
    members = [members_of(os.path.join(state, f"window-{w:04d}.labels")) for w in range(windows)]
    run([motionseg, "link"] + base)
    records = {}
    for name in glob.glob(os.path.join(state, "time-tracking-*.json")):
        stages = json.load(open(name))["stages"]
        first, end = (int(x) for x in os.path.basename(name).split("-")[2:4])
        records.setdefault((first, end), []).append(stages)
    ranges = sorted(records)
    # The track and link units both cover the whole range: the track unit's
    # record has no clustering stage.
    whole = records.pop((0, length))
    track = next(r for r in whole if "clustering" not in r)
    link = next(r for r in whole if "clustering" in r)
    print(f"{length:6d} {'unit track':24} {'':8} {track['tracking']['cpu']:8.1f} {'':12} "
          f"{track['tracking']['peak_memory_bytes'] / 2**20:8.0f}")
    for w, key in enumerate(r for r in ranges if r != (0, length)):
        c = records[key][0]["clustering"]
        print(f"{length:6d} {f'unit window {key[0]}-{key[1] - 1}':24} {c['wall']:8.1f} {c['cpu']:8.1f} "
              f"{members[w]:9d} tr {c['peak_memory_bytes'] / 2**20:8.0f}")
    c = link["clustering"]
    print(f"{length:6d} {'unit link':24} {c['wall']:8.1f} {c['cpu']:8.1f} {'':12} "
          f"{c['peak_memory_bytes'] / 2**20:8.0f}", flush=True)


if __name__ == "__main__":
    main()
