// segment, read_frames and flow for Python. Long calls run without the GIL;
// Ctrl-C cancels a run at its next unit of work and raises
// KeyboardInterrupt once the run has stopped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "motionseg/options.h"
#include "motionseg/pipeline.h"
#include "python/bindings.h"

namespace motionseg_python {

namespace {

// What the progress callable of a run left behind.
struct CallState {
  std::atomic<bool> cancel{false};
  std::exception_ptr callbackFailure;  // set with the GIL held
};

// Runs work on a thread of its own while the calling thread, without the
// GIL, looks for signals every 50 ms: Python delivers them to the main
// thread only, and the work may run for minutes without calling back. A
// signal whose handler raises (Ctrl-C: KeyboardInterrupt) sets cancel; the
// work then stops at its next unit and the handler's exception is raised
// here. An exception of the progress callable cancels the same way and is
// raised in its place.
template <class Work>
void runInterruptible(CallState& state, Work&& work) {
  std::exception_ptr failure;
  std::exception_ptr signal;
  {
    py::gil_scoped_release release;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
      if (signal) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
          signal = std::make_exception_ptr(py::error_already_set());
          state.cancel = true;
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (signal) std::rethrow_exception(signal);
  if (state.callbackFailure) std::rethrow_exception(state.callbackFailure);
  if (failure) std::rethrow_exception(failure);
}

// A vector's storage handed to NumPy without a copy.
template <class T>
py::array_t<T> toArray(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, owned->data(), free);
}

// A Python value as the type of an option's member: integers (not bools)
// for int, real numbers for float, any truth value for bool, str or a path
// for text. None leaves the default of an option that may be unset.
template <class T>
T optionValue(const motionseg::OptionSpec& entry, const py::object& value) {
  const std::string keyword = motionseg::keywordOf(entry);
  if constexpr (std::is_same_v<T, bool>) {
    return py::bool_(value);
  } else if constexpr (std::is_same_v<T, int>) {
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr()))
      throw py::type_error(keyword + " must be an integer" + (entry.unset ? " or None" : ""));
    return py::int_(value).cast<int>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        !PyNumber_Check(value.ptr()))
      throw py::type_error(keyword + " must be a number" + (entry.unset ? " or None" : ""));
    return py::float_(value).cast<float>();
  } else {
    return py::module_::import("os").attr("fspath")(value).cast<std::string>();
  }
}

// The options given as keywords, on top of the defaults of Options.
motionseg::Options optionsFrom(const py::dict& given) {
  motionseg::Options options;
  for (const auto& [key, value] : given) {
    const std::string name = py::str(key);
    const auto& table = motionseg::optionTable();
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& s) {
      return motionseg::keywordOf(s) == name;
    });
    if (entry == table.end()) throw py::type_error("unknown option '" + name + "'");
    if (value.is_none() && entry->unset != nullptr) continue;
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(options.*member)>;
          options.*member = optionValue<T>(*entry, py::reinterpret_borrow<py::object>(value));
        },
        entry->member);
  }
  return options;
}

py::dict segment(const py::object& video, const py::dict& given, const py::object& progress) {
  motionseg::Options options = optionsFrom(given);
  options.quiet = true;

  std::unique_ptr<motionseg::CFrameSource> source;
  if (py::isinstance<py::str>(video)) {
    options.input = video.cast<std::string>();
  } else {
    const auto array = video.cast<py::array>();
    if (array.dtype().kind() != 'u' || array.itemsize() != 1)
      throw py::value_error("video: expected a uint8 array, got dtype " +
                            std::string(py::str(array.dtype())));
    if (array.ndim() != 4 || array.shape(3) != 3)
      throw py::value_error("video: expected a T x H x W x 3 array");
    if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(2) < 1)
      throw py::value_error("video: the array holds no frames");
    const auto frameData =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!frameData) throw py::error_already_set();
    source = motionseg::arrayFrameSource(frameData.data(), static_cast<int>(array.shape(0)),
                                         static_cast<int>(array.shape(1)),
                                         static_cast<int>(array.shape(2)));
  }

  CallState state;
  options.cancel = &state.cancel;
  if (!progress.is_none()) {
    // A pointer, not a copy: the pipeline may copy the callback on threads
    // that do not hold the GIL.
    const py::object* callable = &progress;
    CallState* shared = &state;
    options.progress = [callable, shared](const std::string& stage, int done, int total) {
      py::gil_scoped_acquire acquire;
      if (shared->callbackFailure) return;
      try {
        (*callable)(stage, done, total);
      } catch (...) {
        shared->callbackFailure = std::current_exception();
        shared->cancel = true;
      }
    };
  }

  motionseg::Result result;
  runInterruptible(state, [&] { result = motionseg::segment(options, source.get()); });
  source.reset();

  py::dict out;
  out["width"] = result.width;
  out["height"] = result.height;
  out["frames"] = result.frames;
  out["frame_rate"] = result.frameRate;
  py::list tracks;
  for (const auto& t : result.tracks) tracks.append(trajectoryToTuple(t));
  out["tracks"] = tracks;
  out["labels"] = toArray(std::vector<std::int32_t>(result.labels.begin(), result.labels.end()),
                          {static_cast<py::ssize_t>(result.labels.size())});
  // uint8 masks while every value fits, as the mask files; uint16 beyond.
  const int top = result.masks.empty() ? 0 : *std::max_element(result.masks.begin(), result.masks.end());
  const std::vector<py::ssize_t> shape = {result.frames, result.height, result.width};
  if (result.masks.empty())
    out["masks"] = py::none();
  else if (top <= 255)
    out["masks"] = toArray(std::vector<std::uint8_t>(result.masks.begin(), result.masks.end()), shape);
  else
    out["masks"] = toArray(std::move(result.masks), shape);
  // Mask value v has the colour of label v - 1; 0 and labels without a
  // cluster are black, so palette[masks] is always defined.
  const int rows = std::max(256, top + 1);
  std::vector<std::uint8_t> palette(static_cast<std::size_t>(rows) * 3, 0);
  for (const auto& c : result.clusters)
    if (c.label >= 0 && c.label + 1 < rows) {
      palette[3 * (c.label + 1)] = c.r;
      palette[3 * (c.label + 1) + 1] = c.g;
      palette[3 * (c.label + 1) + 2] = c.b;
    }
  out["palette"] = toArray(std::move(palette), {rows, 3});
  out["summary"] = result.summaryJson;
  return out;
}

py::array_t<std::uint8_t> readFrames(const std::string& input, int start, int frames, int width) {
  CallState state;
  std::vector<std::uint8_t> pixels;
  int count = 0, height = 0, columns = 0;
  runInterruptible(state, [&] {
    const auto source = motionseg::openFrameSource(input, start, frames, width);
    count = source->frameCount();
    height = source->height();
    columns = source->width();
    const std::size_t plane = static_cast<std::size_t>(height) * columns;
    pixels.resize(plane * 3 * count);
    CTensor<float> image;
    for (int t = 0; t < count; ++t) {
      if (state.cancel) throw motionseg::ECancelled();
      source->frame(t, image);
      std::uint8_t* out = pixels.data() + plane * 3 * t;
      // Grey frames fill all three channels.
      const int planes = image.zSize();
      for (std::size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) {
          const float v = image.data()[i + plane * (planes == 3 ? c : 0)];
          const float clamped = v <= 0.0f ? 0.0f : (v >= 255.0f ? 255.0f : v + 0.5f);
          out[3 * i + c] = static_cast<std::uint8_t>(clamped);
        }
    }
  });
  return toArray(std::move(pixels), {count, height, columns, 3});
}

py::tuple flow(const py::array& frame1, const py::array& frame2) {
  const CTensor<float> image1 = imageToTensor(frame1, "frame1");
  const CTensor<float> image2 = imageToTensor(frame2, "frame2");
  if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize() ||
      image1.zSize() != image2.zSize())
    throw py::value_error("frame1 and frame2 differ in shape");
  CTensor<float> forward, backward;
  {
    py::gil_scoped_release release;
    motionseg::flowPair(image1, image2, forward, backward);
  }
  return py::make_tuple(tensorToArray(forward), tensorToArray(backward));
}

}  // namespace

void bindPipeline(py::module_& m) {
  // The package builds the signature and the documentation of segment from
  // these: (keyword, default or None where unset, help, what None means).
  m.def("options", [] {
    const motionseg::Options defaults;
    py::list list;
    for (const motionseg::OptionSpec& entry : motionseg::optionTable()) {
      py::object value = py::none();
      if (entry.unset == nullptr)
        std::visit([&](auto member) { value = py::cast(defaults.*member); }, entry.member);
      list.append(py::make_tuple(motionseg::keywordOf(entry), value, entry.help,
                                 entry.unset ? py::object(py::str(entry.unset)) : py::none()));
    }
    return list;
  });
  m.def("segment", &segment, py::arg("video"), py::arg("options"), py::arg("progress"));
  m.def("read_frames", &readFrames, py::arg("video"), py::arg("start"), py::arg("frames"),
        py::arg("width"));
  m.def("flow", &flow, py::arg("frame1"), py::arg("frame2"));
}

}  // namespace motionseg_python
