#include "densify/pdseg.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "densify/pdseg_kernels.h"
#include "densify/test_util.h"

namespace {

using densify_test::deviceImage;
using densify_test::deviceLabels;
using densify_test::hostValues;
using densify_test::labelsOf;
using densify_test::setValues;

// Pseudo-random texture with values 0 ... 255.
float4 texture(unsigned x, unsigned y) {
  const unsigned h = (x * 73856093u) ^ (y * 19349663u);
  return make_float4(static_cast<float>(h % 256), static_cast<float>((h / 256) % 256),
                     static_cast<float>((h / 65536) % 256), 1.0f);
}

// An image and a label image that are released at the end of a test.
struct Frame {
  grid::Array<float4, 2> image;
  grid::Array<float, 2> labels;
  Frame(unsigned W, unsigned H, float4 (*pixel)(unsigned, unsigned), float (*label)(unsigned, unsigned))
      : image(deviceImage(W, H, pixel)), labels(deviceLabels(W, H, label)) {}
  ~Frame() {
    grid::freeArray(image);
    grid::freeArray(labels);
  }
};

float unlabelled(unsigned, unsigned) { return -1.0f; }

// A folder of its own under the test scratch folder, for the gradient
// picture that models 3 and 4 write into the working folder (tests run in
// parallel must not share it).
std::string ownFolder(const std::string& name) {
  const std::string dir = ::testing::TempDir() + name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<float> pixelSums(const grid::Array<float, 3>& u) {
  const std::vector<float> v = hostValues(u);
  const unsigned n = u.extents.x * u.extents.y;
  std::vector<float> sums(n, 0.0f);
  for (unsigned k = 0; k < u.extents.z; ++k)
    for (unsigned i = 0; i < n; ++i) sums[i] += v[k * n + i];
  return sums;
}

TEST(PDseg, DefaultsAndStepSizes) {
  Frame frame(4, 3, texture, unlabelled);
  PDseg seg(frame.image);
  EXPECT_EQ(seg.mName, "PDseg");
  EXPECT_EQ(seg.mNumLabels, -1);
  EXPECT_EQ(seg.mMaxIter, 100);
  EXPECT_EQ(seg.mLambda, 10.0f);
  EXPECT_EQ(seg.mModel, PDseg::MODEL_WEIGHTED_TV);
  struct Case {
    PDseg::SegmentationModel model;
    float tauSigma;
  };
  for (const Case& c : {Case{PDseg::MODEL_TV, 0.125f}, Case{PDseg::MODEL_WEIGHTED_TV_FAST, 0.125f},
                        Case{PDseg::MODEL_ANISO, 1.0f / 12.0f}, Case{PDseg::MODEL_ANISO_EXP, 0.05f}}) {
    seg.setAlgorithmParameter(c.model);
    EXPECT_FLOAT_EQ(seg.mTau * seg.mSigma, c.tauSigma);
  }
  EXPECT_EQ(seg.mSigma, 0.0500000007f);
  seg.setAlgorithmParameter(PDseg::MODEL_ANISO);
  EXPECT_EQ(seg.mSigma, 0.0833333358f);
  // An error, not the end of the host process (the program reports it with
  // a failure status).
  try {
    seg.setAlgorithmParameter(static_cast<PDseg::SegmentationModel>(5));
    ADD_FAILURE() << "an unknown model was accepted";
  } catch (const EFailure& e) {
    EXPECT_STREQ(e.what(),
                 "ERROR: PDseg::setAlgorithmParameter(): algorithm parameters not defined for this model");
  }
}

TEST(PDseg, RunWithoutCostMapOnlyReports) {
  Frame frame(4, 3, texture, unlabelled);
  PDseg seg(frame.image);
  ::testing::internal::CaptureStderr();
  seg.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: PDseg::run(): No cost map is given\n");
  EXPECT_EQ(seg.mLabeling.data, nullptr);
  EXPECT_EQ(seg.mDiffusivity.data, nullptr);
}

TEST(PDseg, SingleLabelAndZeroIterations) {
  Frame frame(5, 4, texture, [](unsigned x, unsigned y) { return (x + y) % 3 == 0 ? 0.0f : -1.0f; });
  {
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, 1);
    seg.run();
    EXPECT_EQ(hostValues(seg.mLabeling), std::vector<float>(20, 1.0f));
    EXPECT_EQ(hostValues(seg.mRelaxedLabeling), std::vector<float>(20, 1.0f));
  }
  {
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, 3);
    seg.mMaxIter = 0;
    seg.run();
    EXPECT_EQ(hostValues(seg.mRelaxedLabeling), std::vector<float>(60, 1.0f / 3.0f));
    EXPECT_EQ(labelsOf(seg.mLabeling), std::vector<int>(20, 0));
  }
}

TEST(PDseg, DiffusivityFollowsTheImageEdges) {
  // Grey values 0, 0, 255: central differences with clamped neighbours.
  Frame frame(
      3, 1, [](unsigned x, unsigned) { return x == 2 ? make_float4(255, 255, 255, 1) : make_float4(0, 0, 0, 1); },
      unlabelled);
  for (int type : {PDseg::DIFFUSIVITY_STD, PDseg::DIFFUSIVITY_EXP}) {
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, 2);
    seg.mMaxIter = 0;
    seg.mDiffusivityType = type;
    seg.run();
    const std::vector<float> g = hostValues(seg.mDiffusivity);
    const float flat = type == 0 ? 1.0f / std::sqrt(1e-6f) : 1.0f;
    const float edge = type == 0 ? 1.0f / std::sqrt(3.0f + 1e-6f) : std::exp(-0.5f * 3.0f);
    EXPECT_EQ(g, (std::vector<float>{flat, edge, edge})) << "type " << type;
  }
}

// The solver as written, one step over the whole image at a time (models 0
// and 1), to check the row-pipelined execution and the boundary rules. The
// fused step of model 2 must give model 1's labelling: the first dual step
// of model 1 acts on p = 0 and ubar = 0 and changes nothing.
std::vector<float> referenceRelaxed(const std::vector<float4>& image, const std::vector<float>& cost, unsigned W,
                                    unsigned H, unsigned L, int model, int diffusivityType, int iterations) {
  const float tau = 0.1f, sigma = 1.25f, lambda = 10.0f;
  auto at = [&](unsigned x, unsigned y) { return y * W + x; };
  std::vector<float> g(W * H, 1.0f);
  const float s255 = 1.0f / 255.0f;
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const float4 r = image[at(x + 1 < W ? x + 1 : x, y)], l = image[at(x > 0 ? x - 1 : x, y)];
      const float4 d = image[at(x, y + 1 < H ? y + 1 : y)], u = image[at(x, y > 0 ? y - 1 : y)];
      const float c[3][4] = {{r.x * s255, l.x * s255, d.x * s255, u.x * s255},
                             {r.y * s255, l.y * s255, d.y * s255, u.y * s255},
                             {r.z * s255, l.z * s255, d.z * s255, u.z * s255}};
      float s = 0.0f;
      for (int ch = 0; ch < 3; ++ch) {
        const float dx = c[ch][0] - c[ch][1], dy = c[ch][2] - c[ch][3];
        s += dx * dx + dy * dy;
      }
      g[at(x, y)] = diffusivityType == 0 ? 1.0f / std::sqrt(s + 1e-6f) : std::exp(-0.5f * s);
    }
  const std::size_t n = static_cast<std::size_t>(W) * H * L;
  std::vector<float> u(n, 1.0f / static_cast<float>(L)), ubar(n, 0.0f), p1(n, 0.0f), p2(n, 0.0f);
  auto idx = [&](unsigned x, unsigned y, unsigned k) { return (static_cast<std::size_t>(k) * H + y) * W + x; };
  for (int it = 0; it < iterations; ++it) {
    for (unsigned k = 0; k < L; ++k)
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
          const float c = ubar[idx(x, y, k)];
          const float ux = x + 1 < W ? ubar[idx(x + 1, y, k)] - c : 0.0f;
          const float uy = y + 1 < H ? ubar[idx(x, y + 1, k)] - c : 0.0f;
          const float a1 = p1[idx(x, y, k)] + sigma * ux, a2 = p2[idx(x, y, k)] + sigma * uy;
          float m = std::sqrt(a1 * a1 + a2 * a2);
          if (model == 1) m = m / g[at(x, y)];
          if (m < 1.0f) m = 1.0f;
          p1[idx(x, y, k)] = a1 / m;
          p2[idx(x, y, k)] = a2 / m;
        }
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) {
        std::vector<float> v(L), old(L);
        for (unsigned k = 0; k < L; ++k) {
          float dx, dy;
          if (x == 0)
            dx = p1[idx(x, y, k)];
          else if (x + 1 < W)
            dx = p1[idx(x, y, k)] - p1[idx(x - 1, y, k)];
          else
            dx = -p1[idx(x - 1, y, k)];
          if (y == 0)
            dy = p2[idx(x, y, k)];
          else if (y + 1 < H)
            dy = p2[idx(x, y, k)] - p2[idx(x, y - 1, k)];
          else
            dy = -p2[idx(x, y - 1, k)];
          old[k] = u[idx(x, y, k)];
          v[k] = old[k] + tau * ((dx + dy) - lambda * cost[idx(x, y, k)]);
        }
        float theta = -1e20f;
        for (unsigned pass = 0; pass < L; ++pass) {
          float sum = 0.0f;
          int count = 0;
          for (float value : v)
            if (value > theta) {
              sum += value;
              ++count;
            }
          theta = (sum - 1.0f) / static_cast<float>(count);
        }
        for (unsigned k = 0; k < L; ++k) {
          const float w = v[k] - theta > 0.0f ? v[k] - theta : 0.0f;
          u[idx(x, y, k)] = w;
          ubar[idx(x, y, k)] = 2.0f * w - old[k];
        }
      }
  }
  return u;
}

TEST(PDseg, IterationsMatchTheStepByStepSolverBitForBit) {
  struct Case {
    unsigned W, H;
    int model, diffusivityType;
  };
  for (const Case& c : {Case{7, 5, 0, 0}, Case{7, 5, 1, 0}, Case{7, 5, 1, 1}, Case{7, 5, 2, 0}, Case{1, 6, 1, 0},
                        Case{6, 1, 1, 0}, Case{1, 1, 1, 0}, Case{2, 2, 2, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.W << " x " << c.H << " model " << c.model << " type " << c.diffusivityType);
    const unsigned L = 3;
    Frame frame(c.W, c.H, texture,
                [](unsigned x, unsigned y) { return static_cast<float>((x * 5 + y * 3) % 5) - 1.0f; });
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, static_cast<int>(L));
    // Graded costs instead of 0/1, so that every step moves.
    std::vector<float> cost = hostValues(seg.mCostMap);
    for (std::size_t i = 0; i < cost.size(); ++i) cost[i] = cost[i] * 0.05f + static_cast<float>(i % 7) * 0.01f;
    setValues(seg.mCostMap, cost);
    seg.mModel = static_cast<PDseg::SegmentationModel>(c.model);
    seg.mDiffusivityType = c.diffusivityType;
    seg.mMaxIter = 9;
    seg.run();
    const std::vector<float> expected =
        referenceRelaxed(hostValues(frame.image), cost, c.W, c.H, L, c.model == 0 ? 0 : 1, c.diffusivityType, 9);
    EXPECT_EQ(hostValues(seg.mRelaxedLabeling), expected);
  }
}

TEST(PDseg, ResultsDoNotDependOnTheNumberOfThreads) {
  const int threads = omp_get_max_threads();
  for (int model : {PDseg::MODEL_WEIGHTED_TV, PDseg::MODEL_WEIGHTED_TV_FAST, PDseg::MODEL_ANISO_EXP}) {
    std::vector<float> results[2];
    for (int t = 0; t < 2; ++t) {
      omp_set_num_threads(t == 0 ? 1 : 3);
      Frame frame(64, 48, texture,
                  [](unsigned x, unsigned y) { return static_cast<float>((x / 7 + y / 5) % 13) - 1.0f; });
      PDseg seg(frame.image);
      seg.labelsToCostMap(frame.labels, 12);
      seg.mModel = static_cast<PDseg::SegmentationModel>(model);
      seg.mMaxIter = 6;
      const std::string cwd = ownFolder("pdseg_threads");
      char previous[4096];
      ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
      ASSERT_EQ(chdir(cwd.c_str()), 0);  // model 4 writes its gradient picture here
      seg.run();
      ASSERT_EQ(chdir(previous), 0);
      results[t] = hostValues(seg.mRelaxedLabeling);
    }
    EXPECT_EQ(results[0], results[1]) << "model " << model;
  }
  omp_set_num_threads(threads);
}

// Patches of five grey levels with a little noise: large weights inside the
// patches, small ones at their edges.
float4 patches(unsigned x, unsigned y) {
  const unsigned h = (x * 73856093u) ^ (y * 19349663u);
  const float level = static_cast<float>(((x / 9 + 2 * (y / 7)) % 5) * 50 + h % 8);
  return make_float4(level, level + static_cast<float>(h / 8 % 8), level, 1.0f);
}

// The relaxed labellings of every model are kept bit for bit, with 1, 2 and
// 3 threads, on frames whose rows split unevenly into bands and whose
// iteration count is odd. One hash per model covers the sizes and label
// counts.
TEST(PDseg, RelaxedLabellingsKeepTheirHashes) {
  struct Case {
    int model;
    std::uint64_t hash;
  };
  struct Size {
    unsigned W, H;
  };
  const int threads = omp_get_max_threads();
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // Models 3 and 4 write their gradient picture into the working folder.
  ASSERT_EQ(chdir(ownFolder("pdseg_hashes").c_str()), 0);
  for (const Case& c :
       {Case{PDseg::MODEL_TV, 0x9756fcfb29305f17ull}, Case{PDseg::MODEL_WEIGHTED_TV, 0x6bed2655c118d85ull},
        Case{PDseg::MODEL_WEIGHTED_TV_FAST, 0x6bed2655c118d85ull}, Case{PDseg::MODEL_ANISO, 0x31c9712dd8722f82ull},
        Case{PDseg::MODEL_ANISO_EXP, 0x998909d725353d08ull}}) {
    std::uint64_t hashes[3];
    for (int t = 0; t < 3; ++t) {
      omp_set_num_threads(t + 1);
      std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
      for (const Size& size : {Size{83, 67}, Size{41, 4}})
        for (unsigned L : {1u, 2u, 5u, 8u, 37u}) {
          Frame frame(size.W, size.H, patches, [](unsigned x, unsigned y) {
            return x % 3 == 1 && y % 3 == 1 ? static_cast<float>((x / 9 + 2 * (y / 7)) % 37) : -1.0f;
          });
          PDseg seg(frame.image);
          seg.labelsToCostMap(frame.labels, static_cast<int>(L));
          // Graded costs, so that every layer moves.
          std::vector<float> cost = hostValues(seg.mCostMap);
          for (std::size_t i = 0; i < cost.size(); ++i) cost[i] += static_cast<float>(i % 7) * 0.01f;
          setValues(seg.mCostMap, cost);
          seg.mModel = static_cast<PDseg::SegmentationModel>(c.model);
          seg.mMaxIter = 53;
          seg.run();
          for (float v : hostValues(seg.mRelaxedLabeling)) {
            unsigned char bytes[sizeof v];
            std::memcpy(bytes, &v, sizeof v);
            for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
          }
        }
      hashes[t] = hash;
    }
    EXPECT_EQ(hashes[0], c.hash) << "model " << c.model << std::hex << ": 0x" << hashes[0];
    EXPECT_EQ(hashes[1], hashes[0]) << "model " << c.model << ", 2 threads";
    EXPECT_EQ(hashes[2], hashes[0]) << "model " << c.model << ", 3 threads";
  }
  omp_set_num_threads(threads);
  ASSERT_EQ(chdir(previous), 0);
}

// Solver arrays of W x H pixels and L labels as the host solver takes them
// (pitched, so that row pitches differ from the widths); D only on request.
struct TestSolverArrays {
  densify::SolverArrays a{};
  bool tensors;
  TestSolverArrays(unsigned W, unsigned H, unsigned L, bool withTensors) : tensors(withTensors) {
    auto volume = [&](auto zero) {
      using T = decltype(zero);
      return grid::reshape<3>(grid::mallocDeviceArray<T>(make_uint4(W, H, L, 1), grid::PITCHED));
    };
    a.u = volume(0.0f);
    a.ubar = volume(0.0f);
    a.p = volume(make_float2(0, 0));
    a.f = volume(0.0f);
    a.g = grid::mallocDeviceArray<float>(make_uint2(W, H), grid::PITCHED);
    if (tensors) a.D = grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED);
  }
  ~TestSolverArrays() {
    for (auto* array : {&a.u, &a.ubar, &a.f}) grid::freeArray(*array);
    grid::freeArray(a.p);
    grid::freeArray(a.g);
    if (tensors) grid::freeArray(a.D);
  }
  TestSolverArrays(const TestSolverArrays&) = delete;
  TestSolverArrays& operator=(const TestSolverArrays&) = delete;
};

// The blocked host schedule against one sweep over the image per iteration,
// for the models that alternate the steps, block lengths from 1 to more
// than the rows, 1 to 3 threads (the frame is large enough for the solver
// to use them) and each SIMD width: u and ubar bit for bit. The weights straddle the
// disc radius, so both branches of the dual step are taken.
TEST(PDseg, BlockedScheduleMatchesTheSweepForEveryBlockLength) {
  const unsigned W = 61, H = 29, L = 19;
  const long long iterations = 29;
  TestSolverArrays arrays(W, H, L, true);
  densify::SolverArrays& a = arrays.a;
  std::vector<float> f(static_cast<std::size_t>(W) * H * L), g(static_cast<std::size_t>(W) * H);
  std::vector<float4> D(g.size());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>((i * 2654435761u) % 97) * 0.01f;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const unsigned h = static_cast<unsigned>(i * 2246822519u);
    g[i] = 0.05f + static_cast<float>(h % 61) * 0.04f;
    D[i] = densify::diffusionTensorExp(make_float2(static_cast<float>(h % 7) - 3.0f, static_cast<float>(h % 5) - 2.0f));
  }
  setValues(a.f, f);
  setValues(a.g, g);
  setValues(a.D, D);
  auto solve = [&](int model, const densify::HostSchedule& schedule) {
    setValues(a.u, std::vector<float>(f.size(), 1.0f / static_cast<float>(L)));
    setValues(a.ubar, std::vector<float>(f.size(), 0.0f));
    setValues(a.p, std::vector<float2>(f.size(), make_float2(0, 0)));
    const float tau = model >= 3 ? 1.0f : 0.1f, sigma = model == 3 ? 1.0f / 12.0f : model == 4 ? 0.05f : 1.25f;
    densify::runIterations(model, a, iterations, tau, sigma, 10.0f, schedule);
    std::vector<float> result = hostValues(a.u);
    const std::vector<float> ubar = hostValues(a.ubar);
    result.insert(result.end(), ubar.begin(), ubar.end());
    return result;
  };
  const int threads = omp_get_max_threads();
  for (int model : {0, 1, 3, 4}) {
    omp_set_num_threads(1);
    densify::HostSchedule sweep;
    sweep.blocked = false;
    const std::vector<float> expected = solve(model, sweep);
    for (int t = 1; t <= 3; ++t)
      for (int k : {1, 2, 3, 7, 64}) {
        omp_set_num_threads(t);
        densify::HostSchedule blocked;
        blocked.blockIterations = k;
        EXPECT_EQ(solve(model, blocked), expected) << "model " << model << ", " << t << " threads, blocks of " << k;
      }
    // Every instruction set variant the processor runs (4 always).
    omp_set_num_threads(2);
    for (int lanes : {4, 8, 16}) {
      densify::HostSchedule blocked;
      blocked.blockIterations = 5;
      blocked.lanes = lanes;
      EXPECT_EQ(solve(model, blocked), expected) << "model " << model << ", " << lanes << " lanes";
    }
  }
  omp_set_num_threads(threads);
}

// The blocked schedule's row update in chunks of pixels against the sweep
// for models 0 and 1 at widths around the chunk sizes (narrower than a
// chunk, exactly one or two, one column more or less, a last chunk that
// overlaps the one before) and heights of 1 to 3 rows (first and last row at
// once), with every SIMD width: u, ubar and p bit for bit.
TEST(PDseg, BlockedScheduleMatchesTheSweepAtWidthsAroundTheChunkSizes) {
  struct Case {
    unsigned W, H, L;
  };
  const Case cases[] = {{1, 3, 2},  {3, 2, 3},  {4, 3, 1},  {5, 1, 4},  {7, 3, 2},  {8, 2, 5},  {9, 3, 3},
                        {15, 3, 8}, {16, 1, 2}, {17, 3, 6}, {24, 2, 3}, {31, 3, 2}, {32, 3, 9}, {33, 2, 4},
                        {40, 3, 3}, {47, 3, 7}, {48, 1, 5}, {63, 2, 2}, {64, 3, 3}, {65, 3, 8}};
  const long long iterations = 9;
  for (const Case& c : cases) {
    const unsigned W = c.W, H = c.H, L = c.L;
    TestSolverArrays arrays(W, H, L, false);
    densify::SolverArrays& a = arrays.a;
    std::vector<float> f(static_cast<std::size_t>(W) * H * L), g(static_cast<std::size_t>(W) * H);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>((i * 2654435761u) % 97) * 0.01f;
    // Weights straddle the disc radius; a few are 0 (no shortcut applies).
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<float>((i * 2246822519u) % 61) * 0.04f;
    setValues(a.f, f);
    setValues(a.g, g);
    auto solve = [&](int model, const densify::HostSchedule& schedule) {
      setValues(a.u, std::vector<float>(f.size(), 1.0f / static_cast<float>(L)));
      setValues(a.ubar, std::vector<float>(f.size(), 0.0f));
      setValues(a.p, std::vector<float2>(f.size(), make_float2(0, 0)));
      densify::runIterations(model, a, iterations, 0.1f, 1.25f, 10.0f, schedule);
      std::vector<float> result = hostValues(a.u);
      const std::vector<float> ubar = hostValues(a.ubar);
      result.insert(result.end(), ubar.begin(), ubar.end());
      // p, read in the blocked schedule's layout (first components of a row,
      // then its second ones) where that wrote it.
      const std::vector<float2> p = hostValues(a.p);
      for (std::size_t row = 0; row < p.size() / W; ++row)
        for (unsigned x = 0; x < W; ++x) {
          const float* planar = &p[row * W].x;
          result.push_back(schedule.blocked ? planar[x] : p[row * W + x].x);
          result.push_back(schedule.blocked ? planar[W + x] : p[row * W + x].y);
        }
      // Bit patterns, so that a zero of the other sign counts as different.
      std::vector<std::uint32_t> bits(result.size());
      std::memcpy(bits.data(), result.data(), sizeof(float) * result.size());
      return bits;
    };
    for (int model : {0, 1}) {
      densify::HostSchedule sweep;
      sweep.blocked = false;
      const std::vector<std::uint32_t> expected = solve(model, sweep);
      for (int lanes : {4, 8, 16}) {
        densify::HostSchedule blocked;
        blocked.blockIterations = 4;
        blocked.lanes = lanes;
        EXPECT_EQ(solve(model, blocked), expected)
            << "model " << model << ", " << W << " x " << H << " x " << L << ", " << lanes << " lanes";
      }
    }
  }
}

TEST(PDseg, ConsistentLabelFillsTheImage) {
  // Every labelled pixel says label 2; unlabelled pixels cost nothing.
  Frame frame(16, 12, texture, [](unsigned x, unsigned y) { return x % 5 == 1 && y % 4 == 2 ? 2.0f : -1.0f; });
  PDseg seg(frame.image);
  seg.labelsToCostMap(frame.labels, 4);
  seg.mMaxIter = 200;
  seg.run();
  EXPECT_EQ(labelsOf(seg.mLabeling), std::vector<int>(16 * 12, 2));
}

TEST(PDseg, SeedsSpreadUpToTheImageEdge) {
  // Dark left half, bright right half; one column of seeds in each.
  Frame frame(
      24, 16, [](unsigned x, unsigned) { return x < 12 ? make_float4(40, 50, 60, 1) : make_float4(200, 190, 180, 1); },
      [](unsigned x, unsigned y) {
        return y > 2 && y < 13 ? (x == 3 ? 0.0f : x == 20 ? 1.0f : -1.0f) : -1.0f;
      });
  for (int model : {PDseg::MODEL_WEIGHTED_TV, PDseg::MODEL_WEIGHTED_TV_FAST}) {
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, 2);
    seg.mModel = static_cast<PDseg::SegmentationModel>(model);
    seg.mMaxIter = 300;
    seg.run();
    const std::vector<int> labels = labelsOf(seg.mLabeling);
    for (unsigned y = 0; y < 16; ++y)
      for (unsigned x = 0; x < 24; ++x) ASSERT_EQ(labels[y * 24 + x], x < 12 ? 0 : 1) << x << ", " << y;
    for (float s : pixelSums(seg.mRelaxedLabeling)) EXPECT_NEAR(s, 1.0f, 1e-5f);
    for (float w : hostValues(seg.mRelaxedLabeling)) EXPECT_GE(w, 0.0f);
  }
}

TEST(PDseg, AnisotropicModelsGiveOneHotLabellingsAndAGradientPicture) {
  Frame frame(9, 7, texture, [](unsigned x, unsigned y) { return static_cast<float>((x + 2 * y) % 4) - 1.0f; });
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(ownFolder("pdseg_anisotropic").c_str()), 0);
  for (int model : {PDseg::MODEL_TV, PDseg::MODEL_ANISO, PDseg::MODEL_ANISO_EXP}) {
    SCOPED_TRACE(model);
    std::remove("imageGradient.ppm");
    PDseg seg(frame.image);
    seg.labelsToCostMap(frame.labels, 3);
    seg.mModel = static_cast<PDseg::SegmentationModel>(model);
    seg.mMaxIter = 20;
    seg.run();
    for (int label : labelsOf(seg.mLabeling)) EXPECT_GE(label, 0);
    for (float s : pixelSums(seg.mRelaxedLabeling)) EXPECT_NEAR(s, 1.0f, 1e-5f);
    std::ifstream picture("imageGradient.ppm", std::ios::binary);
    EXPECT_EQ(picture.good(), model != PDseg::MODEL_TV);
    if (picture.good()) {
      std::string magic;
      int w = 0, h = 0;
      picture >> magic >> w >> h;
      EXPECT_EQ(magic, "P6");
      EXPECT_EQ(w, 9);
      EXPECT_EQ(h, 7);
    }
  }
  std::remove("imageGradient.ppm");
  ASSERT_EQ(chdir(previous), 0);
}

TEST(PDseg, GradientColours) {
  struct Case {
    float x, y;
    int r, g, b;
  };
  for (const Case& c : {Case{0, 0, 0, 0, 0}, Case{1, 0, 255, 0, 0}, Case{0, 1, 64, 64, 255}, Case{-1, 0, 0, 255, 0},
                        Case{0.5f, 0, 127, 0, 0}, Case{3, 0, 255, 0, 0}}) {
    const uchar4 v = densify::vectorToRGB(c.x, c.y);
    EXPECT_EQ(v.x, c.r) << c.x << ", " << c.y;
    EXPECT_EQ(v.y, c.g) << c.x << ", " << c.y;
    EXPECT_EQ(v.z, c.b) << c.x << ", " << c.y;
    EXPECT_EQ(v.w, 255);
  }
}

TEST(PDseg, SecondConstructorTakesTheCostMap) {
  Frame frame(5, 4, texture, unlabelled);
  const std::size_t before = grid::host::liveAllocations();
  {
    grid::Array<float, 3> cost = grid::mallocDeviceArray<float>(make_uint3(5, 4, 2), grid::PITCHED);
    std::vector<float> values(40, 1.0f);
    for (unsigned i = 0; i < 20; ++i) values[20 + i] = 0.0f;  // label 1 is free everywhere
    setValues(cost, values);
    PDseg seg(frame.image, cost);
    EXPECT_EQ(seg.mNumLabels, 2);
    EXPECT_EQ(seg.mCostMap.data, cost.data);
    seg.mMaxIter = 50;
    seg.run();
    EXPECT_EQ(labelsOf(seg.mLabeling), std::vector<int>(20, 1));
  }
  EXPECT_EQ(grid::host::liveAllocations(), before);
}

TEST(PDseg, UnservableInputsAreRefusedBeforeTheRun) {
  Frame frame(5, 4, texture, unlabelled);
  PDseg seg(frame.image);
  try {
    seg.labelsToCostMap(frame.labels, 129);
    ADD_FAILURE() << "129 labels accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PDseg::labelsToCostMap(): 129 labels exceed the supported maximum of 128");
  }
  EXPECT_EQ(seg.mNumLabels, -1);

  seg.labelsToCostMap(frame.labels, 2);
  seg.mDiffusivityType = 7;
  ::testing::internal::CaptureStderr();
  seg.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: PDseg::run(): unknown diffusivity type 7\n");
  EXPECT_EQ(seg.mDiffusivity.data, nullptr);

  // A cost map of another size than the image.
  grid::Array<float, 3> cost = grid::mallocDeviceArray<float>(make_uint3(6, 4, 2), grid::PITCHED);
  PDseg other(frame.image, cost);
  ::testing::internal::CaptureStderr();
  other.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: PDseg::run(): the cost map covers 6 x 4 pixels, the image 5 x 4\n");
  EXPECT_EQ(other.mDiffusivity.data, nullptr);
}

}  // namespace
