// Flow files (".flo") and track files for Python: NumPy arrays in and out,
// every failure an exception naming the file, every write under a temporary
// name renamed when complete.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "flow/optic_flow.h"
#include "python/bindings.h"
#include "tracking/track.h"

namespace motionseg_python {

namespace {

// The Python error is set first, and error_already_set then carries it through pybind11 unchanged.
// Being noreturn spares callers a return after the call.
[[noreturn]] void raiseOSError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The reader's message is collected in problem while the GIL is released, and it is raised only
// once the GIL is held again.
py::array_t<float> readFlow(const std::string& path) {
  CTensor<float> flow;
  std::string problem;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = COpticFlow::readMiddlebury(path.c_str(), flow, problem);
  }
  if (!ok) raiseOSError(problem);
  return tensorToArray(flow);
}

void writeFlow(const std::string& path, const py::array& flow) {
  // Shape and float kind are checked before the cast, so integer arrays are rejected. float64
  // arrays pass and are narrowed to float32.
  if (flow.ndim() != 3 || flow.shape(2) != 2)
    throw py::value_error("flow: expected an H x W x 2 array");
  if (flow.dtype().kind() != 'f')
    throw py::value_error("flow: expected a float array, got dtype " +
                          std::string(py::str(flow.dtype())));
  const auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(flow);
  if (!values) throw py::error_already_set();
  const int height = static_cast<int>(values.shape(0));
  const int width = static_cast<int>(values.shape(1));
  if (height < 1 || width < 1) throw py::value_error("flow: the field is empty");
  CTensor<float> tensor(width, height, 2);
  const float* data = values.data();
  std::string problem;
  bool ok;
  {
    // Only the contiguous buffer held by values is read here, so no Python API is used while the
    // GIL is released.
    py::gil_scoped_release release;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 2; ++c)
          tensor(x, y, c) = data[(static_cast<std::size_t>(y) * width + x) * 2 + c];
    // The flow writer is atomic itself.
    ok = COpticFlow::writeMiddlebury(tensor, path.c_str(), problem);
  }
  if (!ok) raiseOSError(problem);
}

// Errors found while the GIL is released are kept as text in problem and raised after it is
// reacquired. Point k of each trajectory must lie at the frame of point 0 plus k, because
// trajectoryToTuple keeps only the start frame. The check stops at the first trajectory that
// breaks this rule.
py::tuple readTracks(const std::string& path) {
  int sequenceLength = 0;
  std::vector<NTrackFile::Trajectory> trajectories;
  std::string problem;
  {
    py::gil_scoped_release release;
    std::ifstream in(path);
    if (!in) {
      problem = path + ": cannot open (" + std::strerror(errno) + ")";
    } else if (!NTrackFile::read(in, sequenceLength, trajectories)) {
      // The count is the number of trajectories in the vector when the reader gave up.
      problem = path + ": not a complete track file (malformed or truncated after " +
                std::to_string(trajectories.size()) + " trajectories)";
    } else {
      for (std::size_t i = 0; i < trajectories.size() && problem.empty(); ++i) {
        const auto& points = trajectories[i].points;
        for (std::size_t k = 1; k < points.size(); ++k)
          if (points[k].frame != points[0].frame + static_cast<int>(k)) {
            problem = path + ": trajectory " + std::to_string(i) +
                      " does not run through consecutive frames";
            break;
          }
      }
    }
  }
  if (!problem.empty()) raiseOSError(problem);
  py::list tracks;
  for (const auto& t : trajectories) tracks.append(trajectoryToTuple(t));
  return py::make_tuple(tracks, sequenceLength);
}

// Every track is validated before a file is opened, so a rejected track leaves no file behind. The
// first point becomes the integer start of a CTrack, and each later point is appended with a flow
// variation of 0.
void writeTracks(const std::string& path, const py::sequence& tracks, int sequenceLength) {
  if (sequenceLength < 0) throw py::value_error("sequence_length is negative");
  const std::vector<NTrackFile::Trajectory> trajectories = tuplesToTrajectories(tracks);
  std::vector<CTrack> records;
  records.reserve(trajectories.size());
  for (std::size_t i = 0; i < trajectories.size(); ++i) {
    const NTrackFile::Trajectory& t = trajectories[i];
    const std::string which = "track " + std::to_string(i);
    // The file holds labelled trajectories only, each starting at a grid point.
    if (t.label < 0) throw py::value_error(which + ": the label is negative");
    const float x0 = t.points[0].x;
    const float y0 = t.points[0].y;
    // x0 = 3.0 passes and 3.5 fails. The 1e9 bound keeps the later int cast within range.
    if (x0 != std::floor(x0) || y0 != std::floor(y0) || std::fabs(x0) > 1e9f ||
        std::fabs(y0) > 1e9f)
      throw py::value_error(which + ": the first point must have integer coordinates");
    CTrack record(static_cast<int>(x0), static_cast<int>(y0), t.points[0].frame, 1);
    record.mLabel = t.label;
    for (std::size_t k = 1; k < t.points.size(); ++k) {
      record.mX.push_back(t.points[k].x);
      record.mY.push_back(t.points[k].y);
      record.mFlowVariation.push_back(0.0f);
    }
    records.push_back(std::move(record));
  }
  std::string problem;
  {
    py::gil_scoped_release release;
    // A failed open or commit is reported with errno's text. A file is written only when commit
    // succeeds.
    utility::CAtomicFile out(path);
    if (!out.ok()) {
      problem = path + ": cannot open for writing (" + std::strerror(errno) + ")";
    } else {
      NTrackFile::write(out.stream(), sequenceLength, records);
      if (!out.commit()) problem = path + ": write failed (" + std::strerror(errno) + ")";
    }
  }
  if (!problem.empty()) raiseOSError(problem);
}

}  // namespace

void bindFiles(py::module_& m) {
  // Each binding keeps the Python keyword names read_flow, write_flow, read_tracks and
  // write_tracks.
  m.def("read_flow", &readFlow, py::arg("path"));
  m.def("write_flow", &writeFlow, py::arg("path"), py::arg("flow"));
  m.def("read_tracks", &readTracks, py::arg("path"));
  m.def("write_tracks", &writeTracks, py::arg("path"), py::arg("tracks"),
        py::arg("sequence_length"));
}

}  // namespace motionseg_python
