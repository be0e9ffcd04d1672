"""Shared fixtures: a generated sequence with two moving objects and the
command-line program to compare against."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import motionseg

REPO = pathlib.Path(__file__).resolve().parents[2]


def _lattice(ix, iy, seed):
    h = (ix.astype(np.uint32) * np.uint32(374761393) + iy.astype(np.uint32) * np.uint32(668265263)
         + np.uint32(seed * 2246822519 % 2**32))
    h = (h ^ (h >> np.uint32(13))) * np.uint32(1274126177)
    h ^= h >> np.uint32(16)
    return (h & np.uint32(0xFFFF)).astype(np.float32) / 65535.0


def _value_noise(x, y, cell, seed):
    fx, fy = x / cell, y / cell
    ix, iy = np.floor(fx).astype(np.int64), np.floor(fy).astype(np.int64)
    ax, ay = fx - ix, fy - iy
    ax = ax * ax * (3 - 2 * ax)
    ay = ay * ay * (3 - 2 * ay)
    top = (1 - ax) * _lattice(ix, iy, seed) + ax * _lattice(ix + 1, iy, seed)
    bottom = (1 - ax) * _lattice(ix, iy + 1, seed) + ax * _lattice(ix + 1, iy + 1, seed)
    return (1 - ay) * top + ay * bottom


def _texture(x, y, seed):
    """Smooth texture with strong gradients, H x W x 3 in 20..235."""
    planes = []
    for c in range(3):
        s = seed * 7 + c
        v = 0.6 * _value_noise(x, y, 7.0, s) + 0.4 * _value_noise(x, y, 3.0, s + 1000)
        planes.append(20.0 + 215.0 * v)
    return np.stack(planes, axis=-1)


def two_objects(frames=10, width=128, height=96):
    """A static textured background with one object moving right and one
    moving up, 3 pixels per frame. Returns (video uint8 T x H x W x 3,
    object index per pixel int T x H x W with -1 for the background)."""
    objects = [(8, 10, 36, 32, 3.0, 0.0, 5), (84, 56, 34, 32, 0.0, -3.0, 9)]
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    video = np.empty((frames, height, width, 3), np.uint8)
    owner = np.full((frames, height, width), -1, np.int32)
    for t in range(frames):
        image = _texture(x + 100, y + 100, 1)
        for k, (x0, y0, w, h, vx, vy, seed) in enumerate(objects):
            left, top = x0 + vx * t, y0 + vy * t
            inside = (x >= left) & (x < left + w) & (y >= top) & (y < top + h)
            image[inside] = _texture(x - left + 100, y - top + 100, seed)[inside]
            owner[t][inside] = k
        video[t] = np.rint(image).astype(np.uint8)
    return video, owner


def write_ppm(path, image):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (image.shape[1], image.shape[0]))
        f.write(np.ascontiguousarray(image, np.uint8).tobytes())


@pytest.fixture(scope="session")
def sequence():
    return two_objects()


@pytest.fixture(scope="session")
def frame_folder(sequence, tmp_path_factory):
    """The generated sequence as a folder of PPM frames."""
    folder = tmp_path_factory.mktemp("frames")
    for t, image in enumerate(sequence[0]):
        write_ppm(folder / f"frame{t:03d}.ppm", image)
    return folder


@pytest.fixture(scope="session")
def motionseg_program():
    """The command-line program: MOTIONSEG_BIN names the folder of the
    programs (scripts/test.sh sets it); without it build/bin is tried."""
    folder = os.environ.get("MOTIONSEG_BIN")
    candidate = pathlib.Path(folder or REPO / "build" / "bin") / "motionseg"
    if candidate.is_file() and os.access(candidate, os.X_OK):
        return str(candidate)
    if folder:
        pytest.fail(f"MOTIONSEG_BIN is set but holds no motionseg program: {candidate}")
    pytest.skip("the motionseg program is not built (set MOTIONSEG_BIN)")


# Parameters given to both the array interface and the command line.
PARAMETERS = dict(spacing=4, nu=60.0, lam=100.0, iterations=300)


@pytest.fixture(scope="session")
def array_result(sequence):
    return motionseg.segment(sequence[0], **PARAMETERS)


@pytest.fixture(scope="session")
def program_output(frame_folder, motionseg_program, tmp_path_factory):
    out = tmp_path_factory.mktemp("cli") / "out"
    subprocess.run(
        [motionseg_program, str(frame_folder), "-o", str(out), "--quiet",
         "--spacing", str(PARAMETERS["spacing"]), "--nu", str(PARAMETERS["nu"]),
         "--lambda", str(PARAMETERS["lam"]), "--iterations", str(PARAMETERS["iterations"])],
        check=True, stdout=subprocess.DEVNULL)
    return out
