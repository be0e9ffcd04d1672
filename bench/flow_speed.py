#!/usr/bin/env python3
"""Side-by-side speed of two builds of hogflow_bench on real frame pairs.

    bench/flow_speed.py --baseline OLD/bin/hogflow_bench --candidate NEW/bin/hogflow_bench \\
        --frames /path/to/640x480/frames [--pairs 0:1,60:61,120:121] [--runs 5]

Both programs compute the forward and backward flow of each pair (frames
named frame000.ppm, frame001.ppm, ...; see --pattern). Every run executes
both programs on every pair, alternating which of the two goes first, so
that both see the same load of a shared machine. The script reports, per
pair and summed over the pairs, the minimum and median wall-clock and CPU
(user + system) seconds, the speed-up baseline / candidate, and whether the
two programs wrote byte-identical flow files. With --callgrind it also runs
each program once, single-threaded, under valgrind's callgrind on the first
pair and prints the ratio of executed instructions (deterministic, so a
useful second figure on a noisy machine).

The reference timing: on the same kind of machine (2 cores, five 640 x 480
pairs, both directions of each), an established accurate flow method of
another kind took 5.8 s where the program built from commit 0b7ac2a took
10.1 s, so the reference is 10.1 / 5.8 = 1.74 times as fast as that commit.
With that commit as --baseline, the ratio to the reference is
1.74 / speed-up; at or below 1.0 the candidate is at least as fast as the
reference timing.
"""
import argparse
import filecmp
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

REFERENCE_SPEEDUP = 10.1 / 5.8  # the reference timing against commit 0b7ac2a


def run_once(program, first, second, outdir, env):
    """Wall-clock and CPU seconds of one run of program on one pair."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([program, first, second, outdir], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def callgrind_instructions(program, first, second, outdir):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = os.path.join(outdir, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                             program, first, second, outdir],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, check=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    if match is None:
        sys.exit("callgrind printed no instruction count for " + program)
    return int(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--baseline", required=True, help="hogflow_bench of the older build")
    parser.add_argument("--candidate", required=True, help="hogflow_bench of the newer build")
    parser.add_argument("--frames", required=True, help="folder of the frames")
    parser.add_argument("--pattern", default="frame{:03d}.ppm", help="frame file name pattern")
    parser.add_argument("--pairs", default="0:1,60:61,120:121,180:181",
                        help="comma-separated FIRST:SECOND frame numbers (at least three pairs)")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of each program")
    parser.add_argument("--callgrind", action="store_true",
                        help="also compare instruction counts under callgrind")
    args = parser.parse_args()

    pairs = []
    for item in args.pairs.split(","):
        a, b = item.split(":")
        pairs.append((os.path.join(args.frames, args.pattern.format(int(a))),
                      os.path.join(args.frames, args.pattern.format(int(b)))))
    for first, second in pairs:
        for name in (first, second):
            if not os.path.isfile(name):
                sys.exit("no such frame: " + name)
    programs = {"baseline": args.baseline, "candidate": args.candidate}
    env = dict(os.environ)

    times = {(who, p): [] for who in programs for p in range(len(pairs))}
    identical = True
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(args.runs):
            for p, (first, second) in enumerate(pairs):
                order = ["baseline", "candidate"] if (run + p) % 2 == 0 else ["candidate", "baseline"]
                for who in order:
                    outdir = os.path.join(tmp, who, str(p))
                    times[(who, p)].append(run_once(programs[who], first, second, outdir, env))
                if run == 0:
                    for name in ("ForwardFlow000.flo", "BackwardFlow000.flo"):
                        same = filecmp.cmp(os.path.join(tmp, "baseline", str(p), name),
                                           os.path.join(tmp, "candidate", str(p), name),
                                           shallow=False)
                        identical = identical and same
        instructions = None
        if args.callgrind:
            first, second = pairs[0]
            instructions = {who: callgrind_instructions(programs[who], first, second,
                                                        os.path.join(tmp, who, "cg"))
                            for who in programs}

    print(f"{len(pairs)} pairs x {args.runs} interleaved runs of each program")
    print(f"{'pair':<28}{'baseline min/med s':>20}{'candidate min/med s':>22}{'speed-up min/med':>19}")
    totals = {}
    for kind, column in (("wall", 0), ("cpu", 1)):
        for who in programs:
            per_run = [sum(times[(who, p)][r][column] for p in range(len(pairs)))
                       for r in range(args.runs)]
            totals[(who, kind)] = (min(per_run), statistics.median(per_run))
    for p, (first, second) in enumerate(pairs):
        b = [t[0] for t in times[("baseline", p)]]
        c = [t[0] for t in times[("candidate", p)]]
        name = os.path.basename(first) + " " + os.path.basename(second)
        print(f"{name:<28}{min(b):>9.3f} /{statistics.median(b):>7.3f}"
              f"{min(c):>11.3f} /{statistics.median(c):>7.3f}"
              f"{min(b) / min(c):>10.2f} /{statistics.median(b) / statistics.median(c):>6.2f}")
    for kind in ("wall", "cpu"):
        bmin, bmed = totals[("baseline", kind)]
        cmin, cmed = totals[("candidate", kind)]
        print(f"all pairs, {kind + ' time':<17}{bmin:>9.3f} /{bmed:>7.3f}{cmin:>11.3f} /{cmed:>7.3f}"
              f"{bmin / cmin:>10.2f} /{bmed / cmed:>6.2f}")
    print("flow files byte-identical: " + ("yes" if identical else "NO"))
    wmin = totals[("baseline", "wall")][0] / totals[("candidate", "wall")][0]
    wmed = totals[("baseline", "wall")][1] / totals[("candidate", "wall")][1]
    print(f"ratio to the reference timing (1.74 / wall speed-up; target <= 1.0): "
          f"{REFERENCE_SPEEDUP / wmin:.2f} (min), {REFERENCE_SPEEDUP / wmed:.2f} (median)")
    if instructions is not None:
        ratio = instructions["baseline"] / instructions["candidate"]
        print(f"callgrind instructions, first pair, one thread: baseline "
              f"{instructions['baseline']:,}, candidate {instructions['candidate']:,}, "
              f"ratio {ratio:.2f}")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
