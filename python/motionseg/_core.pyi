# Compiled core of the package; motionseg's own functions wrap these.
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

_RawTrack = Tuple[int, int, np.ndarray]

def segment(
    video: Union[str, np.ndarray],
    start: int,
    frames: int,
    width: int,
    spacing: int,
    nu: float,
    regions: int,
    window: int,
    overlap: int,
    dense: bool,
    lam: float,
    iterations: int,
    threads: int,
    flow_cache: str,
    progress: Optional[Callable[[str, int, int], Any]],
) -> Dict[str, Any]: ...
def default_options() -> Dict[str, Any]: ...
def read_frames(video: str, start: int, frames: int, width: int) -> np.ndarray: ...
def flow(frame1: np.ndarray, frame2: np.ndarray) -> Tuple[np.ndarray, np.ndarray]: ...
def read_flow(path: str) -> np.ndarray: ...
def write_flow(path: str, flow: np.ndarray) -> None: ...
def read_tracks(path: str) -> Tuple[List[_RawTrack], int]: ...
def write_tracks(path: str, tracks: Sequence[_RawTrack], sequence_length: int) -> None: ...
def evaluate_path(result: str, gt_folder: str, start: int) -> str: ...
def evaluate_result(
    tracks: Sequence[_RawTrack],
    masks: Optional[np.ndarray],
    frames: int,
    height: int,
    width: int,
    gt_folder: str,
    start: int,
) -> str: ...
