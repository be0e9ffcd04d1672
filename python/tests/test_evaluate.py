"""evaluate: results in memory and in files against generated ground truth."""

import numpy as np
import pytest

import motionseg

SPARSE = ["precision", "recall", "f_measure", "density", "objects_extracted", "objects", "clusters"]
DENSE = ["pixel_accuracy", "mean_iou", "boundary_f"]


@pytest.fixture(scope="session")
def gt_folder(sequence, tmp_path_factory):
    """One grey mask per frame: 0 background, 1 and 2 the objects."""
    folder = tmp_path_factory.mktemp("gt")
    for t, owner in enumerate(sequence[1]):
        mask = (owner + 1).astype(np.uint8)
        with open(folder / f"gt{t:03d}.pgm", "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (mask.shape[1], mask.shape[0]) + mask.tobytes())
    return folder


def test_result_in_memory_scores_like_its_files(array_result, program_output, gt_folder):
    ours = motionseg.evaluate(array_result, gt_folder)
    files = motionseg.evaluate(program_output, gt_folder)
    for key in SPARSE + DENSE:
        # The track file rounds points to 6 digits; the rest is the same data.
        assert ours[key] == pytest.approx(files[key], abs=0.01), key
    assert ours["objects"] == 2 and ours["objects_extracted"] == 2
    assert ours["pixel_accuracy"] > 90 and ours["mean_iou"] > 80
    assert len(ours["regions"]) > 0


def test_track_file_gives_sparse_scores_only(program_output, gt_folder):
    scores = motionseg.evaluate(str(program_output / "tracks.dat"), gt_folder)
    assert all(key in scores for key in SPARSE)
    assert not any(key in scores for key in DENSE)
    assert scores["sparse_frames"] == 10
    # GT frame 6 is frame 0 of the result: four frames have masks.
    assert motionseg.evaluate(program_output / "tracks.dat", gt_folder, start=6)["sparse_frames"] == 4


def test_evaluate_errors(array_result, gt_folder, tmp_path):
    with pytest.raises(OSError):
        motionseg.evaluate(array_result, tmp_path / "no-gt")
    with pytest.raises(OSError):
        motionseg.evaluate(tmp_path / "no-result", gt_folder)
    with pytest.raises(ValueError):
        motionseg.evaluate(array_result, gt_folder, start=-1)
    small = np.zeros((2, 8, 8), np.uint8)
    with pytest.raises(OSError, match="8x8"):
        motionseg.evaluate(
            motionseg.Result([], np.zeros(0, np.int32), small, {}, np.zeros((256, 3), np.uint8),
                             8, 8, 2), gt_folder)


def test_uint16_masks_keep_labels_apart(array_result, gt_folder):
    """Masks of long runs are uint16: values that share a high byte stay apart."""
    import dataclasses

    narrow = dataclasses.replace(array_result, tracks=[])
    m = narrow.masks.astype(np.uint16)
    wide = dataclasses.replace(narrow, masks=np.where(m > 0, m + 256, 0).astype(np.uint16))
    a, b = motionseg.evaluate(narrow, gt_folder), motionseg.evaluate(wide, gt_folder)
    for key in DENSE:
        assert b[key] == a[key], key

    def labels(scores):
        return sorted(r["label"] for r in scores["regions"] if r["label"] is not None)

    assert labels(b) == sorted(v + 256 if v else v for v in labels(a))
    assert len(labels(a)) >= 2
