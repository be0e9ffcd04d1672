"""segment and flow: agreement with the command line, the objects found,
the GIL, Ctrl-C, progress and bad arguments."""

import inspect
import json
import pathlib
import signal
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import motionseg
from motionseg import _core

from conftest import PARAMETERS


def test_array_interface_matches_command_line(array_result, program_output):
    tracks, length = motionseg.read_tracks(program_output / "tracks.dat")
    assert length == array_result.frames == 10
    assert len(tracks) == len(array_result.tracks) > 0
    for ours, theirs in zip(array_result.tracks, tracks):
        assert (ours.label, ours.start) == (theirs.label, theirs.start)
        # The file keeps 6 significant digits.
        np.testing.assert_allclose(ours.points, theirs.points, rtol=1e-5, atol=1e-4)

    summary = json.loads((program_output / "summary.json").read_text())
    assert array_result.summary["trajectories"] == summary["trajectories"]
    assert array_result.summary["clusters"] == summary["clusters"]

    files = sorted((program_output / "masks").glob("*.png"))
    masks = np.stack([np.asarray(Image.open(f)) for f in files])
    assert masks.dtype == np.uint8 and masks.shape == array_result.masks.shape
    assert np.array_equal(masks, array_result.masks)


def test_fast_preset_matches_command_line(sequence, frame_folder, motionseg_program, tmp_path):
    # The fast dense stage starts each frame from the one before along the
    # cached flow, in memory as on the command line.
    result = motionseg.segment(sequence[0], preset="fast", **PARAMETERS)
    out = tmp_path / "fast"
    subprocess.run(
        [motionseg_program, str(frame_folder), "-o", str(out), "--quiet", "--preset", "fast",
         "--spacing", str(PARAMETERS["spacing"]), "--nu", str(PARAMETERS["nu"]),
         "--lambda", str(PARAMETERS["lam"]), "--iterations", str(PARAMETERS["iterations"])],
        check=True, stdout=subprocess.DEVNULL)
    files = sorted((out / "masks").glob("*.png"))
    masks = np.stack([np.asarray(Image.open(f)) for f in files])
    assert np.array_equal(masks, result.masks)
    summary = json.loads((out / "summary.json").read_text())
    assert result.summary["parameters"]["preset"] == summary["parameters"]["preset"] == "fast"
    assert result.summary["flicker_percent"] == summary["flicker_percent"]


def test_flow_is_the_flow_a_run_caches(sequence, program_output):
    video = sequence[0]
    forward, backward = motionseg.flow(video[0], video[1])
    cache = program_output / "flow"
    assert forward.tobytes() == motionseg.read_flow(cache / "ForwardFlow000.flo").tobytes()
    assert backward.tobytes() == motionseg.read_flow(cache / "BackwardFlow000.flo").tobytes()


def test_flow_follows_the_objects(sequence):
    video, owner = sequence
    forward, backward = motionseg.flow(video[0], video[1])
    assert forward.dtype == np.float32 and forward.shape == video.shape[1:3] + (2,)
    # Inside each object, away from its edges, and on the background.
    for k, motion in [(0, (3, 0)), (1, (0, -3)), (-1, (0, 0))]:
        inside = owner[0] == k
        if k >= 0:
            ys, xs = np.nonzero(inside)
            inside = np.zeros_like(inside)
            inside[ys.min() + 6:ys.max() - 5, xs.min() + 6:xs.max() - 5] = True
        np.testing.assert_allclose(np.median(forward[inside], axis=0), motion, atol=0.3)
    # The grey image gives a flow too.
    grey_forward, _ = motionseg.flow(video[0].mean(axis=2), video[1].mean(axis=2))
    assert grey_forward.shape == forward.shape


def test_result_finds_the_two_objects(array_result, sequence):
    video, owner = sequence
    r = array_result
    assert (r.frames, r.height, r.width) == video.shape[:3]
    assert r.masks.dtype == np.uint8 and r.masks.shape == video.shape[:3]
    assert r.labels.tolist() == sorted({t.label for t in r.tracks})
    assert all(t.points.dtype == np.float32 and t.points.shape[1] == 2 for t in r.tracks)
    assert all(0 <= t.start and t.end <= r.frames for t in r.tracks)
    # Each object and the background are mostly one mask value, all different.
    values = []
    for k in (0, 1, -1):
        counts = np.bincount(r.masks[owner == k], minlength=256)
        assert counts.max() > 0.8 * counts.sum()
        values.append(int(counts.argmax()))
    assert len(set(values)) == 3
    assert r.palette.shape == (256, 3) and r.palette[0].tolist() == [0, 0, 0]
    assert all(r.palette[label + 1].any() for label in r.labels if label < 255)
    overlay = r.overlay(video[0], 0)
    assert overlay.shape == video.shape[1:] and overlay.dtype == np.uint8
    assert r.summary["frames"] == r.frames and r.summary["trajectories"] == len(r.tracks)
    assert repr(r).startswith("Result(10 frames of 128x96")


def test_options_are_keywords_with_the_pipeline_defaults():
    parameters = inspect.signature(motionseg.segment).parameters
    options = _core.options()
    for name, default, text, unset in options:
        assert parameters[name].kind == inspect.Parameter.KEYWORD_ONLY, name
        assert parameters[name].default == default, name
        assert (default is None) == (unset is not None), name
        assert f"{name}: {text}" in motionseg.segment.__doc__
    names = [o[0] for o in options]
    for name, default in [("spacing", 8), ("nu", 60.0), ("dense", True), ("lam", 100.0),
                          ("iterations", 300), ("regions", None), ("window", 50), ("overlap", None),
                          ("flow_cache", None)]:
        assert parameters[name].default == default, name
    assert list(inspect.signature(motionseg.read_frames).parameters) == [
        "video", "start", "frames", "width"]
    with pytest.raises(TypeError, match="spacnig"):
        motionseg.segment(np.zeros((2, 8, 8, 3), np.uint8), spacnig=4)
    assert "lam" in names and "lambda" not in names


@pytest.mark.parametrize(
    "options, clustering, merge",
    [
        ({"clustering": "multicut", "merge": "translation"}, "multicut", "translation"),
        ({"clustering": "spectral", "merge": "none"}, "spectral", "none"),
        ({"merge": "0.5"}, None, "affine:0.5"),
        ({"method": "faithful"}, "spectral", "affine"),
    ],
)
def test_clustering_and_merge_reach_the_run(sequence, options, clustering, merge):
    r = motionseg.segment(sequence[0][:4], spacing=8, dense=False, **options)
    parameters = r.summary["parameters"]
    defaults = {name: default for name, default, _, _ in _core.options()}
    assert parameters["clustering"] == (clustering or defaults["clustering"])
    assert parameters["merge"] == merge


def test_long_calls_release_the_gil(sequence, tmp_path, monkeypatch):
    # The run's private working folder exists only while the call runs (it is
    # made and removed inside it): another thread that finds it there ran
    # during the call, which holding the GIL would have prevented.
    work = tmp_path / "tmp"
    work.mkdir()
    monkeypatch.setenv("TMPDIR", str(work))
    stop = threading.Event()
    seen = threading.Event()

    def watch():
        while not stop.is_set():
            if any(work.iterdir()):
                seen.set()
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        motionseg.segment(sequence[0][:6], dense=False)
    finally:
        stop.set()
        watcher.join()
    assert not any(work.iterdir())
    assert seen.is_set()


def test_ctrl_c_stops_a_run_without_progress_callback(sequence, tmp_path, monkeypatch):
    video = np.concatenate([sequence[0]] * 3)  # 30 frames: 29 frame pairs
    cache = tmp_path / "flow"
    # The run's private working folder goes below TMPDIR.
    work = tmp_path / "tmp"
    work.mkdir()
    monkeypatch.setenv("TMPDIR", str(work))
    # Ctrl-C once the first frame pair is finished: the package's test
    # switch sends SIGINT to this process then, and the run waits until it
    # has been seen (see motionseg/progress.h).
    monkeypatch.setenv("MOTIONSEG_TEST_SIGNAL_AFTER", "flow:1:INT")
    # Ctrl-C raises KeyboardInterrupt under Python's own handler only, which
    # Python does not install when it starts with SIGINT ignored, as a
    # non-interactive shell leaves it for a command started in the background.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            motionseg.segment(video, flow_cache=cache)
    finally:
        signal.signal(signal.SIGINT, previous)
    monkeypatch.delenv("MOTIONSEG_TEST_SIGNAL_AFTER")
    # Stopped before the second pair, keeping the first, and cleaned up
    # behind itself.
    assert sorted(p.name for p in cache.glob("*.flo")) == ["BackwardFlow000.flo",
                                                            "ForwardFlow000.flo"]
    assert not any(work.iterdir())
    # The interpreter and the package stay usable.
    assert motionseg.flow(video[0], video[1])[0].shape == (96, 128, 2)


def test_progress_reports_and_its_exception_stops_the_run(sequence, frame_folder):
    calls = []

    def progress(stage, done, total):
        calls.append((stage, done, total))

    result = motionseg.segment(pathlib.Path(frame_folder), start=2, frames=4, dense=False,
                               progress=progress)
    assert result.frames == 4 and result.masks.shape == (4, 96, 128) and result.tracks
    stages = [c[0] for c in calls]
    assert {"flow", "tracking", "clustering", "output"} <= set(stages)
    assert all(0 <= done <= total for _, done, total in calls)

    class Stop(Exception):
        pass

    seen = []

    def stop(stage, done, total):
        seen.append(stage)
        raise Stop(stage)

    with pytest.raises(Stop):
        motionseg.segment(sequence[0], progress=stop)
    assert len(seen) == 1


@pytest.mark.parametrize(
    "video, options, error",
    [
        (np.zeros((3, 16, 16, 3), np.float32), {}, ValueError),
        (np.zeros((3, 16, 16), np.uint8), {}, ValueError),
        (np.zeros((0, 16, 16, 3), np.uint8), {}, ValueError),
        ("ARRAY", {"width": 32}, ValueError),
        ("ARRAY", {"start": 10}, ValueError),
        ("ARRAY", {"frames": 0}, ValueError),
        ("ARRAY", {"spacing": 0}, ValueError),
        ("ARRAY", {"start": -1}, ValueError),
        ("ARRAY", {"preset": "quick"}, ValueError),
        ("MISSING", {}, OSError),
        ("ARRAY", {"progress": 5}, TypeError),
        ("ARRAY", {"merge": "bogus"}, ValueError),
        ("ARRAY", {"clustering": "kmeans"}, ValueError),
        ("ARRAY", {"regions": 3}, ValueError),  # multicut chooses the number itself
        ("ARRAY", {"method": "fast"}, ValueError),
        ("ARRAY", {"method": "faithful", "merge": "none"}, ValueError),
        ("ARRAY", {"method": "faithful", "window": 4}, ValueError),
        ("ARRAY", {"spacing": 2.5}, TypeError),
        ("ARRAY", {"nu": "60"}, TypeError),
        ("ARRAY", {"iterations": None}, TypeError),
        ("ARRAY", {"lam": -1.0}, ValueError),
        ("ARRAY", {"window": 1}, ValueError),
        ("ARRAY", {"window": 4, "overlap": 4}, ValueError),
        ("ARRAY", {"overlap": -2}, ValueError),
    ],
)
def test_bad_arguments_raise(sequence, tmp_path, video, options, error):
    if isinstance(video, str) and video == "ARRAY":
        video = sequence[0][:3]
    elif isinstance(video, str):
        video = tmp_path / "missing.mp4"
    with pytest.raises(error):
        motionseg.segment(video, **options)


def test_bad_flow_frames_raise(sequence):
    video = sequence[0]
    with pytest.raises(ValueError, match="differ in shape"):
        motionseg.flow(video[0], video[1][:-2])
    with pytest.raises(ValueError, match="channels"):
        motionseg.flow(video[0][..., :2], video[1][..., :2])
    with pytest.raises(ValueError):
        motionseg.flow(video[0].astype(bool), video[1].astype(bool))
    with pytest.raises(ValueError):
        motionseg.flow(video[0][None], video[1][None])


def test_unreadable_video_file_raises_oserror(tmp_path):
    path = tmp_path / "broken.mp4"
    path.write_bytes(b"not a video")
    with pytest.raises(OSError, match="broken.mp4"):
        motionseg.segment(path)


def test_errors_name_the_option_as_a_keyword_and_the_file(sequence, tmp_path):
    # The library names the option neutrally; the package spells it as its keyword.
    with pytest.raises(ValueError, match=r"^spacing= must be positive, not 0$"):
        motionseg.segment(sequence[0][:3], spacing=0)
    # A frame without its header is a file problem that names the file.
    frames = tmp_path / "frames"
    frames.mkdir()
    for name in ("frame000.ppm", "frame001.ppm"):
        (frames / name).write_bytes(b"no header here")
    with pytest.raises(OSError, match="frame000.ppm"):
        motionseg.segment(str(frames))
