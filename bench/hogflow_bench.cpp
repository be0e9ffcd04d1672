// Large-displacement flow of one frame pair, timed.
//
//   hogflow_bench FRAME1.ppm FRAME2.ppm OUTDIR
//
// Prepares both frames as the tracker does (recursive Gaussian of sigma 0.8,
// clamping to [0, 255], orientation histograms and their per-pixel sums),
// computes the forward and backward flow, writes OUTDIR/ForwardFlow000.flo
// and OUTDIR/BackwardFlow000.flo, and prints the wall-clock seconds of each
// stage.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/bench_frames.h"
#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"
#include "flow/matching.h"
#include "flow/optic_flow.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FRAME1.ppm FRAME2.ppm OUTDIR\n", argv[0]);
    return 2;
  }
  try {
    using Clock = std::chrono::steady_clock;
    CTensor<float> image1, image2, hog1, hog2, forward, backward;
    CMatrix<float> sum1, sum2;
    const auto start = Clock::now();
    // The two frames are independent: each is prepared on its own thread
    // (the filters inside then run on that thread alone).
    std::exception_ptr failure[2];
#pragma omp parallel for schedule(static, 1)
    for (int frame = 0; frame < 2; ++frame) {
      try {
        if (frame == 0)
          prepareFrame(argv[1], image1, hog1, sum1);
        else
          prepareFrame(argv[2], image2, hog2, sum2);
      } catch (...) {
        failure[frame] = std::current_exception();
      }
    }
    for (const std::exception_ptr& e : failure)
      if (e) std::rethrow_exception(e);
    if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize()) {
      std::fprintf(stderr, "%s and %s differ in size\n", argv[1], argv[2]);
      return 1;
    }
    const double prepSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    CHogFlowTimes times;
    CMatching::hogFlow(image1, image2, hog1, hog2, sum1, sum2, forward, backward, &times);

    std::error_code error;
    std::filesystem::create_directories(argv[3], error);
    if (error) {
      std::fprintf(stderr, "cannot create directory %s: %s\n", argv[3], error.message().c_str());
      return 1;
    }
    const std::string dir = std::string(argv[3]) + "/";
    COpticFlow::writeMiddlebury(forward, (dir + "ForwardFlow000.flo").c_str());
    COpticFlow::writeMiddlebury(backward, (dir + "BackwardFlow000.flo").c_str());

    std::printf("frames             %d x %d x %d\n", image1.xSize(), image1.ySize(), image1.zSize());
    std::printf("frame preparation  %.3f s (smoothing, histograms of both frames)\n", prepSeconds);
    std::printf("range estimation   %.3f s\n", times.range);
    std::printf("matching           %.3f s (forward and backward)\n", times.matching);
    std::printf("image pyramids     %.3f s (shared by both solves)\n", times.pyramids);
    std::printf("forward solve      %.3f s\n", times.forwardSolve);
    std::printf("backward solve     %.3f s\n", times.backwardSolve);
    std::printf("flow total         %.3f s (both directions, solves run concurrently)\n", times.total);
  } catch (const EException&) {
    return 1;  // the exception has printed its message
  }
  return 0;
}
