// The extension module motionseg._core: exception translation and the
// conversions shared by its bindings. The public API with its documentation
// is the Python package around it (python/motionseg/__init__.py).
#include "python/bindings.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/exceptions.h"
#include "motionseg/errors.h"

namespace motionseg_python {

namespace {

// The keyword of an option of Options in the package: "flowCache" is
// "flow_cache=", "lambda" (a Python keyword) "lam=".
std::string optionKeyword(const std::string& option) {
  // "lambda" is handled before the loop because the camel-case rule would give "lambda=", and a
  // Python keyword cannot be a parameter name.
  if (option == "lambda") return "lam=";
  std::string keyword;
  // Each capital letter becomes an underscore plus its lower-case letter, and other characters
  // pass through unchanged. So "flowCache" gives "flow_cache=", and a leading capital would give a
  // leading underscore.
  for (char c : option) {
    if (c >= 'A' && c <= 'Z') {
      keyword += '_';
      keyword += static_cast<char>(c - 'A' + 'a');
    } else {
      keyword += c;
    }
  }
  return keyword + "=";
}

// C++ errors become the Python exceptions a caller expects, with the C++
// message, by the classification the command line uses for its exit
// statuses. Python's own errors and memory exhaustion keep pybind11's
// translation.
void translateException(std::exception_ptr error) {
  // A null exception_ptr returns at once and leaves no Python error set.
  try {
    if (error) std::rethrow_exception(error);
    return;
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  // The report is built from the stored exception_ptr, not from a caught object. optionKeyword is
  // passed to it as the mapping from option names to keywords.
  const motionseg::ErrorReport report = motionseg::classifyError(error, optionKeyword);
  // A translator reports by setting the Python error and returning normally. A kind outside these
  // four cases would leave no error set.
  switch (report.kind) {
    // Cancellation carries no message, just like a KeyboardInterrupt that Python raises by itself.
    case motionseg::ErrorKind::Cancelled: PyErr_SetNone(PyExc_KeyboardInterrupt); break;
    case motionseg::ErrorKind::Argument: PyErr_SetString(PyExc_ValueError, report.message.c_str()); break;
    case motionseg::ErrorKind::File: PyErr_SetString(PyExc_OSError, report.message.c_str()); break;
    case motionseg::ErrorKind::Other: PyErr_SetString(PyExc_RuntimeError, report.message.c_str()); break;
  }
}

}  // namespace

// The dtype kind is checked before any cast, so bool ('b') and complex ('c') arrays are rejected
// instead of being force-cast to float.
CTensor<float> imageToTensor(const py::array& image, const char* name) {
  const char kind = image.dtype().kind();
  if (kind != 'u' && kind != 'i' && kind != 'f')
    throw py::value_error(std::string(name) + ": expected an array of numbers, got dtype " +
                          std::string(py::str(image.dtype())));
  if (image.ndim() != 2 && image.ndim() != 3)
    throw py::value_error(std::string(name) + ": expected an H x W or H x W x 3 array, got " +
                          std::to_string(image.ndim()) + " dimensions");
  // forcecast copies to C-contiguous float32 when the dtype or layout differs. A null result means
  // a Python error is already set, and the next line raises it.
  const auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(image);
  if (!values) throw py::error_already_set();
  const int height = static_cast<int>(values.shape(0));
  const int width = static_cast<int>(values.shape(1));
  const int channels = values.ndim() == 3 ? static_cast<int>(values.shape(2)) : 1;
  // This is tested after conversion because a 0 x W array passes the dimension check.
  if (height < 1 || width < 1)
    throw py::value_error(std::string(name) + ": the image is empty");
  if (channels != 1 && channels != 3)
    throw py::value_error(std::string(name) + ": expected 1 or 3 channels, got " +
                          std::to_string(channels));
  // The array is row-major H x W x C, while the tensor is indexed (x, y, c). For width 4 and 3
  // channels, pixel x=1, y=2, channel 0 is element (2*4+1)*3 = 27. The size_t cast keeps that
  // product from overflowing int.
  CTensor<float> tensor(width, height, channels);
  const float* data = values.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        tensor(x, y, c) = data[(static_cast<std::size_t>(y) * width + x) * channels + c];
  return tensor;
}

// The array always gets a channel axis, so a one-plane tensor comes back as H x W x 1, not H x W.
py::array_t<float> tensorToArray(const CTensor<float>& tensor) {
  const int width = tensor.xSize();
  const int height = tensor.ySize();
  const int channels = tensor.zSize();
  py::array_t<float> array({height, width, channels});
  float* data = array.mutable_data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        data[(static_cast<std::size_t>(y) * width + x) * channels + c] = tensor(x, y, c);
  return array;
}

// Only the first point's frame is kept; the rest are implied to be consecutive. An empty
// trajectory gives start 0 and a 0 x 2 array.
py::tuple trajectoryToTuple(const NTrackFile::Trajectory& trajectory) {
  const auto n = static_cast<py::ssize_t>(trajectory.points.size());
  py::array_t<float> points({n, static_cast<py::ssize_t>(2)});
  float* data = points.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    data[2 * i] = trajectory.points[i].x;
    data[2 * i + 1] = trajectory.points[i].y;
  }
  const int start = trajectory.points.empty() ? 0 : trajectory.points.front().frame;
  return py::make_tuple(trajectory.label, start, points);
}

// Frames are rebuilt as start + k, so start 5 with three points gives frames 5, 6 and 7. Track
// indices in messages count from 0, and items that fail to cast raise pybind11's cast errors.
std::vector<NTrackFile::Trajectory> tuplesToTrajectories(const py::sequence& tracks) {
  std::vector<NTrackFile::Trajectory> result;
  result.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string which = "track " + std::to_string(i);
    const auto item = tracks[i].cast<py::sequence>();
    if (item.size() != 3)
      throw py::value_error(which + ": expected (label, start, points)");
    NTrackFile::Trajectory t;
    t.label = item[0].cast<int>();
    const int start = item[1].cast<int>();
    if (start < 0) throw py::value_error(which + ": the start frame is negative");
    const auto points =
        py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(item[2]);
    if (!points) throw py::error_already_set();
    // Requiring n >= 1 lets callers such as writeTracks read points[0] without a check.
    if (points.ndim() != 2 || points.shape(1) != 2 || points.shape(0) < 1)
      throw py::value_error(which + ": points must be an n x 2 array with n >= 1");
    const float* data = points.data();
    for (py::ssize_t k = 0; k < points.shape(0); ++k)
      t.points.push_back({data[2 * k], data[2 * k + 1], start + static_cast<int>(k)});
    result.push_back(std::move(t));
  }
  return result;
}

}  // namespace motionseg_python

PYBIND11_MODULE(_core, m) {
  m.doc() = "Compiled core of the motionseg package; use the functions of motionseg itself.";
  // The translator is registered before any binding is added.
  pybind11::register_exception_translator(motionseg_python::translateException);
  // Errors reach Python as exceptions carrying the message; nothing extra on stderr.
  EException::setEcho(false);
  motionseg_python::bindFiles(m);
  motionseg_python::bindPipeline(m);
  motionseg_python::bindEvaluation(m);
}
