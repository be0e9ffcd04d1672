"""Segmentation of moving objects in video.

Points are followed through the frames as long-term trajectories, grouped
into moving objects by their motion, and the object labels are spread to
every pixel. The same C++ code runs the ``motionseg`` command line; this
package calls it in process with NumPy arrays in and out::

    import motionseg
    result = motionseg.segment("video.mp4", width=640)
    result.masks      # uint8 T x H x W, 0 = no object, v = cluster label v - 1
    result.tracks     # labelled trajectories
    result.summary    # the content of summary.json

Long calls release the GIL, so other Python threads keep running, and
Ctrl-C stops a run cleanly (KeyboardInterrupt). Bad arguments raise
ValueError, unreadable or unwritable files OSError, each with a message
naming the problem.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core

__all__ = [
    "Track",
    "Result",
    "segment",
    "read_frames",
    "flow",
    "read_flow",
    "write_flow",
    "read_tracks",
    "write_tracks",
    "evaluate",
]

try:
    from importlib.metadata import version as _version

    __version__ = _version("motionseg")
except Exception:  # running from a source tree without metadata
    __version__ = "0+unknown"

PathLike = Union[str, "os.PathLike[str]"]
ProgressCallback = Callable[[str, int, int], Any]


class Track(NamedTuple):
    """One labelled point trajectory.

    ``points[k]`` is the (x, y) position in frame ``start + k``; the first
    point lies on the integer grid where the trajectory was seeded.
    """

    label: int
    start: int
    points: np.ndarray  # float32, n x 2

    @property
    def end(self) -> int:
        """The frame after the last one the trajectory covers."""
        return self.start + len(self.points)


@dataclass
class Result:
    """What :func:`segment` returns.

    Attributes:
        tracks: the labelled trajectories in the order of the track file.
        labels: the distinct cluster labels, ascending (int32).
        masks: uint8 frames x height x width; 0 is no label, value v is
            cluster label v - 1. With ``dense=False`` only the pixels of the
            trajectory points are labelled.
        summary: the run summary (input, parameters, clusters, timings), as
            written to ``summary.json`` by the command line.
        palette: uint8 256 x 3; ``palette[masks]`` colours the masks in the
            label colours of the pictures (black where there is no label).
        width, height, frames: size of the segmented sequence.
        frame_rate: frames per second of the input, 0 when unknown.
    """

    tracks: List[Track]
    labels: np.ndarray
    masks: Optional[np.ndarray]  # None only for results built without masks
    summary: Dict[str, Any]
    palette: np.ndarray
    width: int
    height: int
    frames: int
    frame_rate: float = 0.0

    def __repr__(self) -> str:
        return (
            f"Result({self.frames} frames of {self.width}x{self.height}, "
            f"labels {self.labels.tolist()}, {len(self.tracks)} tracks)"
        )

    def overlay(self, frame: np.ndarray, index: int, alpha: float = 0.4) -> np.ndarray:
        """Blends the label colours of mask ``index`` into ``frame`` (H x W x 3
        uint8) as the overlay video does: alpha * colour + (1 - alpha) * frame."""
        if self.masks is None:
            raise ValueError("the result holds no masks")
        mask = self.masks[index]
        colours = self.palette[mask].astype(np.float32)
        blended = np.where(mask[..., None] > 0, (1 - alpha) * frame + alpha * colours, frame)
        return np.clip(np.rint(blended), 0, 255).astype(np.uint8)


def _optional(value: Optional[int], none: int, name: str) -> int:
    if value is None:
        return none
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer or None")
    return int(value)


def _frame_range(start: int, frames: Optional[int], width: Optional[int]) -> Tuple[int, int, int]:
    """start, frames and width as the pipeline takes them (-1: all frames, 0: stored width)."""
    start = _optional(start, 0, "start")
    count = _optional(frames, -1, "frames")
    scale = _optional(width, 0, "width")
    if start < 0:
        raise ValueError(f"start must not be negative, got {start}")
    if frames is not None and count < 1:
        raise ValueError(f"frames must be positive, got {count}")
    if width is not None and scale < 1:
        raise ValueError(f"width must be positive, got {scale}")
    return start, count, scale


def segment(
    video: Union[PathLike, np.ndarray],
    *,
    start: int = 0,
    frames: Optional[int] = None,
    width: Optional[int] = None,
    spacing: int = 8,
    nu: float = 60.0,
    regions: Optional[int] = None,
    window: int = 0,
    overlap: Optional[int] = None,
    dense: bool = True,
    lam: float = 100.0,
    iterations: int = 300,
    threads: Optional[int] = None,
    flow_cache: Optional[PathLike] = None,
    progress: Optional[ProgressCallback] = None,
) -> Result:
    """Segments the moving objects of a video.

    Args:
        video: a video file, a folder of frames (PNG, JPEG, PPM, PGM; natural
            order of names), a ".bmf" list, or a uint8 array T x H x W x 3
            of RGB frames.
        start: index of the first frame to use.
        frames: number of frames to use; None for all from ``start``.
        width: scale frames read from files to this width (the height keeps
            the aspect ratio, rounded to even); None keeps the stored size.
            Resize arrays before passing them.
        spacing: distance in pixels between seeded trajectories.
        nu: clustering parameter; larger values give fewer clusters.
        regions: number of regions wanted; None chooses it automatically.
        window: cluster windows of this many frames and link their labels
            across windows (`--window`); 0 clusters the whole range as one
            graph.
        overlap: frames shared by consecutive windows; None: window // 4.
        dense: also compute dense per-pixel masks.
        lam: data weight of the dense solver (`--lambda`).
        iterations: iterations of the dense solver.
        threads: worker threads; None uses all cores. Results do not depend
            on it.
        flow_cache: folder in which the optical flow of each frame pair is
            kept and reused by later calls on the same frames; None keeps
            nothing on disk.
        progress: called as ``progress(stage, done, total)`` while the run
            proceeds, from the thread that runs it; stage is "flow",
            "tracking", "clustering", "dense" or "output", and done of
            total units of that stage are finished. An exception it raises
            stops the run and is raised by segment.

    Returns:
        A :class:`Result`.

    Raises:
        ValueError: bad arguments or options.
        OSError: the input cannot be read or the flow cache not written.
        KeyboardInterrupt: Ctrl-C; the run stops at its next unit of work.
    """
    start, count, scale = _frame_range(start, frames, width)
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")

    if isinstance(video, np.ndarray):
        if width is not None:
            raise ValueError("width applies to video files and folders; resize arrays first")
        if video.ndim != 4 or video.shape[-1] != 3:
            raise ValueError(f"video: expected a T x H x W x 3 array, got shape {video.shape}")
        if start >= video.shape[0]:
            raise ValueError(f"start {start} is beyond the {video.shape[0]} frames of the array")
        stop = video.shape[0] if count < 0 else min(video.shape[0], start + count)
        source: Any = video[start:stop]
        start, count = 0, -1
    else:
        source = os.fspath(video)

    raw = _core.segment(
        source,
        start=start,
        frames=count,
        width=scale,
        spacing=int(spacing),
        nu=float(nu),
        regions=_optional(regions, -1, "regions"),
        window=int(window),
        overlap=_optional(overlap, -1, "overlap"),
        dense=bool(dense),
        lam=float(lam),
        iterations=int(iterations),
        threads=_optional(threads, 0, "threads"),
        flow_cache="" if flow_cache is None else os.fspath(flow_cache),
        progress=progress,
    )
    return Result(
        tracks=[Track(*t) for t in raw["tracks"]],
        labels=raw["labels"],
        masks=raw["masks"],
        summary=json.loads(raw["summary"]) if raw["summary"] else {},
        palette=raw["palette"],
        width=raw["width"],
        height=raw["height"],
        frames=raw["frames"],
        frame_rate=raw["frame_rate"],
    )


def read_frames(
    video: PathLike, *, start: int = 0, frames: Optional[int] = None, width: Optional[int] = None
) -> np.ndarray:
    """Decodes frames as :func:`segment` reads them from a file.

    Args:
        video: a video file, a folder of frames or a ".bmf" list.
        start, frames, width: as for :func:`segment`.

    Returns:
        uint8 T x H x W x 3 RGB frames (grey input fills all three channels).
    """
    start, count, scale = _frame_range(start, frames, width)
    return _core.read_frames(os.fspath(video), start, count, scale)


def flow(frame1: np.ndarray, frame2: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Optical flow between two frames, as a run computes and caches it.

    Args:
        frame1, frame2: images of the same shape, H x W x 3 (RGB) or H x W
            (grey), values 0..255 of any real dtype.

    Returns:
        (forward, backward), float32 H x W x 2 each: the displacement in
        pixels (x, y) of every pixel of frame1 into frame2, and of frame2
        into frame1.
    """
    return _core.flow(np.asarray(frame1), np.asarray(frame2))


def read_flow(path: PathLike) -> np.ndarray:
    """Reads a Middlebury ".flo" file as a float32 H x W x 2 array (u, v)."""
    return _core.read_flow(os.fspath(path))


def write_flow(path: PathLike, flow: np.ndarray) -> None:
    """Writes a float H x W x 2 array (u, v) as a Middlebury ".flo" file.

    The file is written under a temporary name and renamed when complete.
    """
    _core.write_flow(os.fspath(path), np.asarray(flow))


def read_tracks(path: PathLike) -> Tuple[List[Track], int]:
    """Reads a track file.

    Returns:
        (tracks, sequence_length): the labelled trajectories in file order
        and the number of frames of the run that wrote the file.
    """
    tracks, length = _core.read_tracks(os.fspath(path))
    return [Track(*t) for t in tracks], length


def _track_tuples(tracks: Sequence[Any]) -> List[Tuple[int, int, np.ndarray]]:
    items = []
    for i, t in enumerate(tracks):
        try:
            label, start, points = t.label, t.start, t.points
        except AttributeError:
            try:
                label, start, points = t
            except (TypeError, ValueError):
                raise ValueError(f"track {i}: expected a Track or (label, start, points)") from None
        items.append((int(label), int(start), np.asarray(points, dtype=np.float32)))
    return items


def write_tracks(
    path: PathLike, tracks: Sequence[Track], sequence_length: Optional[int] = None
) -> None:
    """Writes labelled trajectories as a track file (the format densify reads).

    Args:
        tracks: Track items (or (label, start, points) tuples) with labels
            >= 0 whose first point has integer coordinates.
        sequence_length: the number of frames of the run; None uses the
            frame after the last point of any trajectory.

    The file is written under a temporary name and renamed when complete.
    """
    items = _track_tuples(tracks)
    if sequence_length is None:
        sequence_length = max((start + len(points) for _, start, points in items), default=0)
    _core.write_tracks(os.fspath(path), items, int(sequence_length))


def evaluate(
    result_or_path: Union[Result, PathLike], gt_folder: PathLike, *, start: int = 0
) -> Dict[str, Any]:
    """Scores a segmentation against ground-truth masks.

    Args:
        result_or_path: a :class:`Result`, a track file, a folder of label
            masks, or an output folder of the command line.
        gt_folder: folder of annotated frames, one mask image per frame
            (the last number in a file name is its frame).
        start: the ground-truth frame that is frame 0 of the result.

    Returns:
        The scores as a dict: sparse scores ``precision``, ``recall``,
        ``f_measure``, ``density``, ``objects_extracted``, ``objects``,
        ``clusters`` for trajectories, dense scores ``pixel_accuracy``,
        ``mean_iou``, ``boundary_f`` for masks (percent values), and
        ``regions``.
    """
    start = _optional(start, 0, "start")
    gt = os.fspath(gt_folder)
    if isinstance(result_or_path, Result):
        r = result_or_path
        text = _core.evaluate_result(
            _track_tuples(r.tracks), r.masks, r.frames, r.height, r.width, gt, start
        )
    else:
        text = _core.evaluate_path(os.fspath(result_or_path), gt, start)
    return json.loads(text)
