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
the process's peak memory (resident high-water mark, which includes the
trajectories of the whole range) from the unit's time record.
"""
import argparse
import glob
import json
import os
import shlex
import shutil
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


if __name__ == "__main__":
    main()
