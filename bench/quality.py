#!/usr/bin/env python3
"""Quality benchmark: motionseg on generated scenes with exact masks.

Generates the scenes (bench program quality_sequences), runs motionseg on
each with the options given after "--", scores every result with
`motionseg evaluate` and prints one table: per scene the trajectory
F-measure, objects extracted of objects, clusters, pixel accuracy and mean
IoU of the dense masks, and the run time; then the mean.

    bench/quality.py [--build build] [--work /tmp/motionseg-quality]
                     [--scenes a,b] [--label NAME] -- [motionseg options]

The optical flow of each scene is computed once into WORK/flow/<scene>
(`motionseg flow`; WORK/flow/<preset>/<scene> for a --preset other than
accurate, whose flow differs) and shared by all runs, so the time column is
tracking, clustering, dense labelling and output. The flicker column is the
summary's flicker_percent: labels changing along consistent flow between
consecutive frames. Results of a run go to WORK/runs/<label>/<scene>, made
afresh by every run; --json FILE also writes the rows.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time


def run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"quality.py: {' '.join(command)} failed ({result.returncode}):\n{result.stderr}")
    return result


def main():
    argv = sys.argv[1:]
    options = []
    if "--" in argv:
        cut = argv.index("--")
        argv, options = argv[:cut], argv[cut + 1:]
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="build folder (bin/motionseg, bin/quality_sequences)")
    parser.add_argument("--work", default="/tmp/motionseg-quality", help="scenes, flow and results")
    parser.add_argument("--scenes", default="", help="comma-separated scene names (default: all)")
    parser.add_argument("--label", default="", help="name of this configuration (default: from the options)")
    parser.add_argument("--json", default="", help="also write the rows to this file")
    args = parser.parse_args(argv)

    motionseg = os.path.join(args.build, "bin", "motionseg")
    generator = os.path.join(args.build, "bin", "quality_sequences")
    for program in (motionseg, generator):
        if not os.access(program, os.X_OK):
            sys.exit(f"quality.py: {program} is missing; build the targets motionseg and quality_sequences")
    work = os.path.abspath(args.work)
    scenes_dir = os.path.join(work, "scenes")
    # Scenes are generated once: rewriting them would change their file
    # times and so invalidate the flow caches made from them.
    listing_file = os.path.join(scenes_dir, "scenes.txt")
    if not os.path.exists(listing_file):
        listing = run([generator, scenes_dir]).stdout
        with open(listing_file, "w") as f:
            f.write(listing)
    with open(listing_file) as f:
        scenes = [line.split()[0] for line in f if line.strip()]
    if args.scenes:
        wanted = args.scenes.split(",")
        scenes = [s for s in scenes if s in wanted]
    preset = "accurate"
    for i, o in enumerate(options):
        if o == "--preset" and i + 1 < len(options):
            preset = options[i + 1]
        elif o.startswith("--preset="):
            preset = o.split("=", 1)[1]
    label = args.label or ("_".join(o.lstrip("-") for o in options) or "default")

    rows = []
    header = f"{'scene':14} {'F%':>6} {'objects':>8} {'clusters':>8} {'pixel%':>7} {'IoU%':>6} {'flick%':>6} {'time s':>7}"
    print(f"motionseg {' '.join(options) or '(defaults)'}")
    print(header)
    for scene in scenes:
        frames_dir = os.path.join(scenes_dir, scene)
        frames = len([n for n in os.listdir(frames_dir) if n.endswith(".ppm")])
        flow = os.path.join(work, "flow", scene) if preset == "accurate" else os.path.join(work, "flow", preset, scene)
        run([motionseg, "flow", frames_dir, "--pairs", f"0:{frames - 1}", "--flow-cache", flow, "--preset", preset, "-q"])
        out = os.path.join(work, "runs", label, scene)
        # A folder left by an earlier run would be reused as it is when its
        # parameters match, however the program changed since.
        shutil.rmtree(out, ignore_errors=True)
        began = time.monotonic()
        run([motionseg, frames_dir, "-o", out, "--flow-cache", flow, "-q"] + options)
        seconds = time.monotonic() - began
        scores = os.path.join(out, "scores.json")
        run([motionseg, "evaluate", out, os.path.join(frames_dir, "gt"), "--json", scores])
        with open(scores) as f:
            s = json.load(f)["sequences"][0]
        with open(os.path.join(out, "summary.json")) as f:
            flicker = json.load(f).get("flicker_percent", float("nan"))
        row = {
            "scene": scene,
            "f_measure": s["f_measure"],
            "objects_extracted": s["objects_extracted"],
            "objects": s["objects"],
            "clusters": s["clusters"],
            "pixel_accuracy": s["pixel_accuracy"],
            "mean_iou": s["mean_iou"],
            "flicker": flicker,
            "seconds": seconds,
        }
        rows.append(row)
        print(f"{scene:14} {row['f_measure']:6.2f} {row['objects_extracted']:>3} of {row['objects']:<2}"
              f" {row['clusters']:>8} {row['pixel_accuracy']:7.2f} {row['mean_iou']:6.2f} {flicker:6.2f} {seconds:7.1f}",
              flush=True)
    n = max(1, len(rows))
    mean = {k: sum(r[k] for r in rows) / n for k in ("f_measure", "clusters", "pixel_accuracy", "mean_iou", "flicker", "seconds")}
    extracted = sum(r["objects_extracted"] for r in rows)
    objects = sum(r["objects"] for r in rows)
    print(f"{'mean':14} {mean['f_measure']:6.2f} {extracted:>3} of {objects:<2} {mean['clusters']:8.1f}"
          f" {mean['pixel_accuracy']:7.2f} {mean['mean_iou']:6.2f} {mean['flicker']:6.2f} {mean['seconds']:7.1f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"options": options, "rows": rows, "mean": mean}, f, indent=1)


if __name__ == "__main__":
    main()
