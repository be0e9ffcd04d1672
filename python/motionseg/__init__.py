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

import inspect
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
        masks: uint8 frames x height x width (uint16 when a label exceeds
            254, as the mask files); 0 is no label, value v is
            cluster label v - 1. With ``dense=False`` only the pixels of the
            trajectory points are labelled.
        summary: the run summary (input, parameters, clusters, timings), as
            written to ``summary.json`` by the command line.
        palette: uint8 256 x 3 (a row per mask value when there are more);
            ``palette[masks]`` colours the masks in the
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


# The options of a run as the C++ library lists them: (keyword, default or
# None where unset, help, what None means). segment's keywords, defaults and
# documentation are made from them.
_OPTIONS = [tuple(o) for o in _core.options()]


def _frame_range(options: Dict[str, Any]) -> Tuple[int, int, int]:
    """start, frames and width as the pipeline takes them (-1: all frames, 0: stored width)."""
    start = _optional(options["start"], 0, "start")
    count = _optional(options["frames"], -1, "frames")
    scale = _optional(options["width"], 0, "width")
    if start < 0:
        raise ValueError(f"start must not be negative, got {start}")
    if options["frames"] is not None and count < 1:
        raise ValueError(f"frames must be positive, got {count}")
    if options["width"] is not None and scale < 1:
        raise ValueError(f"width must be positive, got {scale}")
    return start, count, scale


def _bind(
    function: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]
) -> Dict[str, Any]:
    """The arguments of a call of function by its signature, defaults filled in."""
    bound = inspect.signature(function).bind(*args, **kwargs)
    bound.apply_defaults()
    return bound.arguments


def _with_options(names: Optional[Sequence[str]] = None) -> Callable[[Callable[..., Any]], Any]:
    """Gives function the options (all, or those in names) as keyword-only
    parameters with their defaults, and documents them where its docstring
    says {options}."""

    def decorate(function: Callable[..., Any]) -> Callable[..., Any]:
        chosen = [o for o in _OPTIONS if names is None or o[0] in names]
        signature = inspect.signature(function)
        fixed = [p for p in signature.parameters.values() if p.kind != p.VAR_KEYWORD]
        position = next((i for i, p in enumerate(fixed) if p.kind == p.KEYWORD_ONLY), len(fixed))
        options = [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default)
                   for name, default, _, _ in chosen]
        function.__signature__ = signature.replace(  # type: ignore[attr-defined]
            parameters=fixed[:position] + options + fixed[position:])
        lines = []
        for name, default, text, unset in chosen:
            lines.append(f"        {name}: {text}" + (f"; None: {unset}." if unset else "."))
        function.__doc__ = (function.__doc__ or "").replace("{options}", "\n".join(lines).strip())
        return function

    return decorate


@_with_options()
def segment(
    video: Union[PathLike, np.ndarray],
    *,
    progress: Optional[ProgressCallback] = None,
    method: Optional[str] = None,
    **options: Any,
) -> Result:
    """Segments the moving objects of a video.

    Args:
        video: a video file, a folder of frames (PNG, JPEG, PPM, PGM; natural
            order of names), a ".bmf" list, or a uint8 array T x H x W x 3
            of RGB frames.
        {options}
        method: "faithful" selects spectral clustering with affine merging,
            the labels of the trajcluster and densify programs over one
            graph; it cannot be combined with ``clustering``, ``merge``,
            ``window`` or ``overlap``.
        progress: called as ``progress(stage, done, total)`` while the run
            proceeds, from the thread that runs it; stage is "flow",
            "tracking", "clustering", "dense" or "output", and done of
            total units of that stage are finished. An exception it raises
            stops the run and is raised by segment.
        clustering: "multicut" (minimum-cost multicut; chooses the number
            of objects itself; ``regions`` is refused with it) or "spectral"
            (spectral embedding and graph cut).
        merge: merging of neighbouring clusters: "translation" (keeps apart
            objects that translate differently), "affine", "affine:V" or a
            number V (merge limit V instead of 2) or "none".
        method: "faithful" selects spectral clustering with affine merging,
            the labels of the trajcluster and densify programs over one
            graph; it cannot be combined with ``clustering``, ``merge``,
            ``window`` or ``overlap``.

    The options are those of the command line (``lam`` is ``--lambda``):
    width applies to files (resize arrays before passing them), the
    flow cache keeps the optical flow of each frame pair for later calls on
    the same frames (None keeps nothing on disk), and results do not depend
    on the number of threads.

    Returns:
        A :class:`Result`.

    Raises:
        ValueError: bad arguments or options.
        OSError: the input cannot be read or the flow cache not written.
        KeyboardInterrupt: Ctrl-C; the run stops at its next unit of work.
    """
    if method is not None:
        if method != "faithful":
            raise ValueError(f'method: expected "faithful", got {method!r}')
        if any(k in options for k in ("clustering", "merge", "window", "overlap")):
            raise ValueError("method cannot be combined with clustering, merge, window or overlap")
        options = dict(options, clustering="spectral", merge="affine", window=0)
    options = _bind(segment, (video,), dict(options, progress=progress))
    del options["video"], options["progress"], options["method"]
    start, count, scale = _frame_range(options)
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")

    if isinstance(video, np.ndarray):
        if options["width"] is not None:
            raise ValueError("width applies to video files and folders; resize arrays first")
        if video.ndim != 4 or video.shape[-1] != 3:
            raise ValueError(f"video: expected a T x H x W x 3 array, got shape {video.shape}")
        if start >= video.shape[0]:
            raise ValueError(f"start {start} is beyond the {video.shape[0]} frames of the array")
        stop = video.shape[0] if count < 0 else min(video.shape[0], start + count)
        source: Any = video[start:stop]
        # The selected frames are passed; the run starts at the first of them.
        options["start"], options["frames"] = 0, None
    else:
        source = os.fspath(video)
        options["start"] = start

    raw = _core.segment(source, options, progress)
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


@_with_options(["start", "frames", "width"])
def read_frames(video: PathLike, **selection: Any) -> np.ndarray:
    """Decodes frames as :func:`segment` reads them from a file.

    Args:
        video: a video file, a folder of frames or a ".bmf" list.
        start, frames, width: as for :func:`segment`.

    Returns:
        uint8 T x H x W x 3 RGB frames (grey input fills all three channels).
    """
    start, count, scale = _frame_range(_bind(read_frames, (video,), selection))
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
