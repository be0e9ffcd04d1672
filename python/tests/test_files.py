"""Flow files and track files: round trips and damaged input."""

import numpy as np
import pytest

import motionseg


def test_flow_round_trip_is_bit_identical(tmp_path):
    rng = np.random.default_rng(3)
    field = (rng.standard_normal((7, 5, 2)) * 40).astype(np.float32)
    field[0, 0] = [-0.0, np.inf]
    field[1, 2] = [np.nan, 2e9]
    path = tmp_path / "a.flo"
    motionseg.write_flow(path, field)
    assert path.stat().st_size == 12 + 8 * 7 * 5
    assert path.read_bytes()[:12] == b"PIEH" + np.array([5, 7], "<i4").tobytes()
    back = motionseg.read_flow(str(path))
    assert back.dtype == np.float32 and back.shape == (7, 5, 2)
    assert back.tobytes() == field.tobytes()
    # u and v interleaved row by row: pixel (x=1, y=0) follows pixel (0, 0).
    assert np.frombuffer(path.read_bytes()[12:28], "<f4")[2:].tobytes() == field[0, 1].tobytes()
    assert [p.name for p in tmp_path.iterdir()] == ["a.flo"]  # no temporary left


def test_flow_of_float64_is_stored_as_float32(tmp_path):
    field = np.arange(24, dtype=np.float64).reshape(3, 4, 2) / 4
    motionseg.write_flow(tmp_path / "b.flo", field)
    assert np.array_equal(motionseg.read_flow(tmp_path / "b.flo"), field.astype(np.float32))


@pytest.mark.parametrize(
    "content, problem",
    [
        (b"PIE", "header is truncated"),
        (b"XXXX" + np.array([2, 2], "<i4").tobytes() + bytes(32), "tag is not PIEH"),
        (b"PIEH" + np.array([0, 2], "<i4").tobytes(), "not positive"),
        (b"PIEH" + np.array([2, 2], "<i4").tobytes() + bytes(31), "does not match"),
        (b"PIEH" + np.array([1 << 30, 1 << 30], "<i4").tobytes(), "too large"),
    ],
)
def test_damaged_flow_files_raise_oserror(tmp_path, content, problem):
    path = tmp_path / "bad.flo"
    path.write_bytes(content)
    with pytest.raises(OSError, match=problem) as error:
        motionseg.read_flow(path)
    assert str(path) in str(error.value)


def test_flow_file_errors(tmp_path):
    with pytest.raises(OSError, match="cannot open"):
        motionseg.read_flow(tmp_path / "missing.flo")
    with pytest.raises(OSError, match="cannot open for writing"):
        motionseg.write_flow(tmp_path / "no" / "such" / "a.flo", np.zeros((2, 2, 2), np.float32))
    for bad in [np.zeros((2, 2, 3), np.float32), np.zeros((2, 2), np.float32),
                np.zeros((2, 2, 2), np.int32), np.zeros((0, 2, 2), np.float32)]:
        with pytest.raises(ValueError):
            motionseg.write_flow(tmp_path / "c.flo", bad)
    assert not any(tmp_path.iterdir())


TRACK_FILE = "3\n2\n2 3\n12 20 0\n13.5 20.5 1\n15 21 2\n0 1\n4 8 2\n"


def test_track_file_round_trip(tmp_path):
    path = tmp_path / "Tracks3.dat"
    path.write_text(TRACK_FILE)
    tracks, length = motionseg.read_tracks(path)
    assert length == 3
    assert [(t.label, t.start, t.end) for t in tracks] == [(2, 0, 3), (0, 2, 3)]
    assert tracks[0].points.dtype == np.float32
    assert tracks[0].points.tolist() == [[12, 20], [13.5, 20.5], [15, 21]]
    assert tracks[1].points.tolist() == [[4, 8]]

    copy = tmp_path / "copy.dat"
    motionseg.write_tracks(copy, tracks, length)
    assert copy.read_text() == TRACK_FILE
    # Without a length the file ends with the last frame of any trajectory.
    motionseg.write_tracks(copy, [(2, 1, np.array([[3, 4], [5.25, 6.5]]))])
    assert copy.read_text() == "3\n1\n2 2\n3 4 1\n5.25 6.5 2\n"
    motionseg.write_tracks(copy, [])
    assert copy.read_text() == "0\n0\n"


@pytest.mark.parametrize(
    "content, problem",
    [
        ("", "not a complete track file"),
        ("3\n2\n2 3\n12 20 0\n13.5 20.5 1\n15 21 2\n0 1\n", "after 1 trajectories"),
        ("3\n1\n2 2\n12 20 0\n13.5 x 1\n", "not a complete track file"),
        ("3\n1\n2 2\n12 20 0\n13.5 20.5 2\n", "consecutive frames"),
    ],
)
def test_damaged_track_files_raise_oserror(tmp_path, content, problem):
    path = tmp_path / "bad.dat"
    path.write_text(content)
    with pytest.raises(OSError, match=problem):
        motionseg.read_tracks(path)


def test_track_file_errors(tmp_path):
    with pytest.raises(OSError, match="cannot open"):
        motionseg.read_tracks(tmp_path / "missing.dat")
    with pytest.raises(OSError, match="cannot open for writing"):
        motionseg.write_tracks(tmp_path / "no" / "t.dat", [(0, 0, [[1, 2]])])
    bad = [
        ([(-1, 0, [[1, 2]])], "label is negative"),
        ([(0, 0, [[1.5, 2]])], "integer coordinates"),
        ([(0, -1, [[1, 2]])], "start frame is negative"),
        ([(0, 0, np.zeros((0, 2)))], "n x 2"),
        ([(0, 0, [[1, 2, 3]])], "n x 2"),
        ([(0, 0)], "label, start, points"),
    ]
    for tracks, problem in bad:
        with pytest.raises(ValueError, match=problem):
            motionseg.write_tracks(tmp_path / "t.dat", tracks)
    assert not any(tmp_path.iterdir())


def test_read_frames_gives_the_frames_a_run_reads(sequence, frame_folder):
    video = sequence[0]
    assert np.array_equal(motionseg.read_frames(frame_folder), video)
    assert np.array_equal(motionseg.read_frames(frame_folder, start=3, frames=2), video[3:5])
    half = motionseg.read_frames(frame_folder, frames=1, width=64)
    assert half.shape == (1, 48, 64, 3) and half.dtype == np.uint8
    with pytest.raises(OSError, match="missing"):
        motionseg.read_frames(frame_folder / "missing")
    with pytest.raises(ValueError):
        motionseg.read_frames(frame_folder, frames=0)
