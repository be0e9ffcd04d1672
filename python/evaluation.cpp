// evaluate for Python: the scores of a result, in memory or in files,
// against ground-truth masks.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "motionseg/evaluation.h"
#include "motionseg/pipeline.h"
#include "python/bindings.h"

namespace motionseg_python {

namespace {

// The GIL can be released for the whole call because both paths are already std::strings.
std::string evaluatePath(const std::string& result, const std::string& groundTruth, int start) {
  py::gil_scoped_release release;
  return motionseg::evaluateJson(result, groundTruth, start);
}

// labels ends up as the distinct track labels in ascending order; for example, tracks labelled 3,
// 1, 3 give [1, 3].
std::string evaluateResult(const py::sequence& tracks, const py::object& masks, int frames,
                           int height, int width, const std::string& groundTruth, int start) {
  motionseg::Result result;
  result.frames = frames;
  result.height = height;
  result.width = width;
  result.tracks = tuplesToTrajectories(tracks);
  std::vector<int> labels;
  for (const auto& t : result.tracks) labels.push_back(t.label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  result.labels = labels;
  if (!masks.is_none()) {
    const auto array = masks.cast<py::array>();
    // Only uint8 or uint16 masks of exactly frames x height x width pass. forcecast then widens
    // uint8 to uint16 in one contiguous buffer.
    if (array.dtype().kind() != 'u' || (array.itemsize() != 1 && array.itemsize() != 2) ||
        array.ndim() != 3 || array.shape(0) != frames || array.shape(1) != height ||
        array.shape(2) != width)
      throw py::value_error("masks: expected a uint8 or uint16 array of frames x height x width");
    const auto values =
        py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!values) throw py::error_already_set();
    result.masks.assign(values.data(), values.data() + values.size());
  }
  // The GIL is released only after every Python object has been read.
  py::gil_scoped_release release;
  return motionseg::evaluateJson(result, groundTruth, start);
}

}  // namespace

void bindEvaluation(py::module_& m) {
  m.def("evaluate_path", &evaluatePath, py::arg("result"), py::arg("gt_folder"),
        py::arg("start"));
  m.def("evaluate_result", &evaluateResult, py::arg("tracks"), py::arg("masks"),
        py::arg("frames"), py::arg("height"), py::arg("width"), py::arg("gt_folder"),
        py::arg("start"));
}

}  // namespace motionseg_python
