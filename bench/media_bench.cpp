// Frame input at 640 x 480: decoding an MP4 (H.264 when available) and an FFV1 MKV into RGB
// float frames, and reading PNG, JPEG and PPM frames of the same size, each
// against a plain copy of a float frame. The counter "per_frame" is the time
// per delivered frame. Files are generated in the temporary folder first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "media/image_io.h"
#include "media/video.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kFrames = 30;

// A moving smooth pattern, so the codecs see realistic motion.
CTensor<float> pattern(int t) {
  CTensor<float> f(kW, kH, 3);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        f(x, y, z) = static_cast<float>((x * (z + 1) + 2 * y + 4 * t + ((x / 16 + y / 16) % 2) * 64) % 256);
  return f;
}

std::string file(const char* name) { return std::string("/tmp/media_bench_") + name; }

const std::string& video(media::VideoCodec codec, const char* name) {
  static std::string paths[2];
  std::string& path = paths[codec == media::VideoCodec::FFV1 ? 1 : 0];
  if (path.empty()) {
    path = file(name);
    media::CVideoWriter writer(path, kW, kH, 25.0, codec);
    for (int t = 0; t < kFrames; ++t) writer.write(pattern(t));
    writer.close();
  }
  return path;
}

void perFrame(benchmark::State& state, double frames) {
  state.counters["per_frame"] = benchmark::Counter(
      frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CopyFrame(benchmark::State& state) {
  const CTensor<float> src = pattern(0);
  CTensor<float> dst(kW, kH, 3);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  perFrame(state, 1);
}

void decode(benchmark::State& state, const std::string& path) {
  CTensor<float> frame;
  for (auto _ : state) {
    media::CVideoReader reader(path);
    while (reader.read(frame)) benchmark::DoNotOptimize(frame.data());
  }
  perFrame(state, kFrames);
}

void BM_DecodeMP4(benchmark::State& state) {
  decode(state, video(media::VideoCodec::Auto, "auto.mp4"));
}
void BM_DecodeFFV1(benchmark::State& state) {
  decode(state, video(media::VideoCodec::FFV1, "ffv1.mkv"));
}

void readImage(benchmark::State& state, const char* name) {
  const std::string path = file(name);
  const CTensor<float> image = pattern(0);
  const std::string ext = path.substr(path.rfind('.') + 1);
  if (ext == "png") media::writePNG(path, image);
  else if (ext == "jpg") media::writeJPEG(path, image);
  else image.writeToPPM(path.c_str());
  CTensor<float> frame;
  for (auto _ : state) {
    media::readImage(path, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  perFrame(state, 1);
  std::remove(path.c_str());
}

void BM_ReadPNG(benchmark::State& state) { readImage(state, "frame.png"); }
void BM_ReadJPEG(benchmark::State& state) { readImage(state, "frame.jpg"); }
void BM_ReadPPM(benchmark::State& state) { readImage(state, "frame.ppm"); }

}  // namespace

BENCHMARK(BM_CopyFrame);
BENCHMARK(BM_DecodeMP4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFFV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPPM)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
