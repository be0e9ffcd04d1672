// Shared pieces of the Python extension: conversions between NumPy arrays
// and the toolkit's containers, and the functions that add each group of
// bindings to the module.
#ifndef PYTHON_BINDINGS_H
#define PYTHON_BINDINGS_H

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/tensor.h"
#include "tracking/track.h"

namespace motionseg_python {

namespace py = pybind11;

// An H x W (grey) or H x W x C image of any real dtype as a tensor of C
// planes (W x H x C), values unchanged. name appears in error messages.
CTensor<float> imageToTensor(const py::array& image, const char* name);
// A W x H x C tensor as a float32 H x W x C array.
py::array_t<float> tensorToArray(const CTensor<float>& tensor);

// A trajectory as (label, start frame, points n x 2 float32). The frames
// of a trajectory's points are consecutive.
py::tuple trajectoryToTuple(const NTrackFile::Trajectory& trajectory);
// The reverse for a sequence of (label, start, points) items; raises
// ValueError for points that are not n x 2 with n >= 1 or a negative start.
std::vector<NTrackFile::Trajectory> tuplesToTrajectories(const py::sequence& tracks);

void bindFiles(py::module_& m);
void bindPipeline(py::module_& m);
void bindEvaluation(py::module_& m);

}  // namespace motionseg_python

#endif  // PYTHON_BINDINGS_H
