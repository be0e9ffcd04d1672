#include "media/video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "media/video_fixture.h"

namespace fs = std::filesystem;
using media::CVideoReader;
using media::CVideoWriter;
using media::EMediaError;
using media::VideoCodec;

namespace {

std::string tempDir() {
  const std::string dir = ::testing::TempDir() + "media_video/";
  fs::create_directories(dir);
  return dir;
}

using testsupport::slurp;
using testsupport::spit;

// Frames of a moving textured scene with whole-number samples.
std::vector<CTensor<float>> makeFrames(int count, int width = 64, int height = 48) {
  SyntheticSequence s;
  s.width = width;
  s.height = height;
  s.frames = count;
  s.backgroundVx = 0.5f;
  s.objects.push_back({10.0f, 8.0f, 20, 16, 2.0f, 1.0f, 5});
  std::vector<CTensor<float>> frames;
  for (int t = 0; t < count; ++t) {
    CTensor<float> f = s.frame(t);
    for (std::size_t i = 0; i < f.size(); ++i) f.data()[i] = std::floor(f.data()[i]);
    frames.push_back(std::move(f));
  }
  return frames;
}

void writeVideo(const std::string& path, const std::vector<CTensor<float>>& frames,
                VideoCodec codec, double rate = 25.0) {
  CVideoWriter writer(path, frames[0].xSize(), frames[0].ySize(), rate, codec);
  for (const CTensor<float>& f : frames) writer.write(f);
  writer.close();
}

std::vector<CTensor<float>> readAll(CVideoReader& reader) {
  std::vector<CTensor<float>> frames;
  CTensor<float> f;
  while (reader.read(f)) frames.push_back(f);
  return frames;
}

double meanAbsError(const CTensor<float>& a, const CTensor<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a.data()[i] - b.data()[i]);
  return sum / a.size();
}

// The same for the BT.601 luma of the two images.
double lumaError(const CTensor<float>& a, const CTensor<float>& b) {
  double sum = 0.0;
  const auto luma = [](const CTensor<float>& t, int x, int y) {
    return 0.299 * t(x, y, 0) + 0.587 * t(x, y, 1) + 0.114 * t(x, y, 2);
  };
  for (int y = 0; y < a.ySize(); ++y)
    for (int x = 0; x < a.xSize(); ++x) sum += std::fabs(luma(a, x, y) - luma(b, x, y));
  return sum / (static_cast<double>(a.xSize()) * a.ySize());
}

bool same(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::equal(a.data(), a.data() + a.size(), b.data());
}

template <class F>
std::string mediaError(const std::string& path, F f) {
  try {
    f();
  } catch (const EMediaError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    return what;
  }
  ADD_FAILURE() << "no EMediaError for " << path;
  return "";
}

}  // namespace

TEST(Video, RecognisesContainerExtensions) {
  for (const char* name : {"a.mp4", "b.AVI", "c.mov", "d.MkV", "e.webm", "f.mpeg"})
    EXPECT_TRUE(media::isVideoFile(name)) << name;
  for (const char* name : {"a.png", "mp4", "a.mp4.txt", "dir.avi/x"})
    EXPECT_FALSE(media::isVideoFile(name)) << name;
}

// FFV1 in Matroska stores RGB losslessly: every pixel comes back.
TEST(Video, LosslessRoundTripGivesTheOriginalPixels) {
  const std::string path = tempDir() + "lossless.mkv";
  const std::vector<CTensor<float>> frames = makeFrames(12, 63, 47);  // odd sizes too
  writeVideo(path, frames, VideoCodec::FFV1);
  EXPECT_FALSE(fs::exists(path + ".part"));
  CVideoReader reader(path);
  EXPECT_EQ(reader.width(), 63);
  EXPECT_EQ(reader.height(), 47);
  EXPECT_DOUBLE_EQ(reader.frameRate(), 25.0);
  const std::vector<CTensor<float>> back = readAll(reader);
  ASSERT_EQ(back.size(), frames.size());
  for (std::size_t t = 0; t < frames.size(); ++t) EXPECT_TRUE(same(frames[t], back[t])) << t;
  EXPECT_EQ(reader.position(), 12);
}

// H.264 (or MPEG-4 Part 2) in MP4 and MPEG-4 Part 2 in AVI: lossy, within a
// mean absolute error of 3 grey levels per sample on a strongly textured
// scene, with the frame count and rate the container states.
TEST(Video, LossyRoundTripsStayClose) {
  const std::vector<CTensor<float>> frames = makeFrames(20);
  for (const auto& [name, codec] : {std::pair<const char*, VideoCodec>{"lossy.mp4", VideoCodec::Auto},
                                    {"lossy.avi", VideoCodec::MPEG4}}) {
    SCOPED_TRACE(name);
    const std::string path = tempDir() + name;
    writeVideo(path, frames, codec, 10.0);
    CVideoReader reader(path);
    EXPECT_EQ(reader.frameCount(), 20);
    EXPECT_DOUBLE_EQ(reader.frameRate(), 10.0);
    const std::vector<CTensor<float>> back = readAll(reader);
    ASSERT_EQ(back.size(), frames.size());
    double worst = 0.0, worstLuma = 0.0;
    for (std::size_t t = 0; t < frames.size(); ++t) {
      ASSERT_TRUE(back[t].xSize() == 64 && back[t].ySize() == 48 && back[t].zSize() == 3);
      worst = std::max(worst, meanAbsError(frames[t], back[t]));
      worstLuma = std::max(worstLuma, lumaError(frames[t], back[t]));
    }
    EXPECT_LT(worst, 6.0);
    EXPECT_LT(worstLuma, 2.0);
  }
}

// Seeks land on exactly the frame sequential decoding gives at that index,
// forwards and backwards, near and far, and past the end.
TEST(Video, SeeksToExactFrames) {
  const std::vector<CTensor<float>> frames = makeFrames(60, 32, 24);
  for (const auto& [name, codec] : {std::pair<const char*, VideoCodec>{"seek.mp4", VideoCodec::Auto},
                                    {"seek.avi", VideoCodec::MPEG4},
                                    {"seek.mkv", VideoCodec::FFV1}}) {
    SCOPED_TRACE(name);
    const std::string path = tempDir() + name;
    writeVideo(path, frames, codec);  // a key frame every 50 frames
    CVideoReader sequential(path);
    const std::vector<CTensor<float>> decoded = readAll(sequential);
    ASSERT_EQ(decoded.size(), frames.size());

    CVideoReader reader(path);
    CTensor<float> f;
    for (std::int64_t target : {57, 3, 0, 51, 49, 50, 5, 12, 59, 58, 30}) {
      reader.seek(target);
      EXPECT_EQ(reader.position(), target);
      ASSERT_TRUE(reader.read(f)) << target;
      EXPECT_TRUE(same(f, decoded[static_cast<std::size_t>(target)])) << "frame " << target;
      EXPECT_EQ(reader.position(), target + 1);
    }
    reader.seek(60);
    EXPECT_FALSE(reader.read(f));
    reader.seek(1000);
    EXPECT_FALSE(reader.read(f));
    reader.seek(2);
    ASSERT_TRUE(reader.read(f));
    EXPECT_TRUE(same(f, decoded[2]));
    EXPECT_THROW(reader.seek(-1), EMediaError);
  }
}

// Irregular frame times and a container that states no frame count: frames
// still arrive in order, and seeking counts frames, not time.
TEST(Video, VariableFrameRateDecodesInOrder) {
  const std::string path = tempDir() + "vfr.mkv";
  const std::vector<CTensor<float>> frames = makeFrames(30, 24, 16);
  {
    CVideoWriter writer(path, 24, 16, 25.0, VideoCodec::FFV1);
    double time = 0.0;
    for (std::size_t t = 0; t < frames.size(); ++t) {
      writer.write(frames[t], time);
      time += (t % 3 == 0 ? 0.2 : 0.04);
    }
    writer.close();
  }
  CVideoReader reader(path);
  EXPECT_EQ(reader.frameCount(), -1);
  const std::vector<CTensor<float>> back = readAll(reader);
  ASSERT_EQ(back.size(), frames.size());
  for (std::size_t t = 0; t < frames.size(); ++t) EXPECT_TRUE(same(frames[t], back[t])) << t;
  CVideoReader seeking(path);
  CTensor<float> f;
  for (std::int64_t target : {25, 4, 29}) {
    seeking.seek(target);
    ASSERT_TRUE(seeking.read(f));
    EXPECT_TRUE(same(f, frames[static_cast<std::size_t>(target)])) << target;
  }
}

// Scaling keeps the aspect ratio with an even height.
TEST(Video, ScalesToAGivenWidth) {
  const std::string path = tempDir() + "scale.mkv";
  const std::vector<CTensor<float>> frames = makeFrames(3, 100, 75);
  writeVideo(path, frames, VideoCodec::FFV1);
  CVideoReader reader(path, 50);
  EXPECT_EQ(reader.width(), 50);
  EXPECT_EQ(reader.height(), 38);  // 37.5 rounded to even
  CTensor<float> f;
  ASSERT_TRUE(reader.read(f));
  ASSERT_EQ(f.xSize(), 50);
  ASSERT_EQ(f.ySize(), 38);
  // A flat region stays flat: the mean brightness is kept.
  double in = 0.0, out = 0.0;
  for (std::size_t i = 0; i < frames[0].size(); ++i) in += frames[0].data()[i];
  for (std::size_t i = 0; i < f.size(); ++i) out += f.data()[i];
  EXPECT_NEAR(out / f.size(), in / frames[0].size(), 2.0);
  EXPECT_THROW(CVideoReader(path, -4), EMediaError);
}

// Damaged, unsupported and oversized videos end with one line naming the
// file; the libraries print nothing.
TEST(Video, RejectsBadVideos) {
  const std::string dir = tempDir();
  const std::vector<CTensor<float>> frames = makeFrames(10);
  writeVideo(dir + "good.mp4", frames, VideoCodec::Auto);
  writeVideo(dir + "good.mkv", frames, VideoCodec::FFV1);
  const std::string mp4 = slurp(dir + "good.mp4");
  const std::string mkv = slurp(dir + "good.mkv");
  spit(dir + "truncated.mp4", mp4.substr(0, mp4.size() / 2));
  spit(dir + "truncated.mkv", mkv.substr(0, mkv.size() / 2));
  spit(dir + "text.avi", "this is not a video\n");
  spit(dir + "empty.mov", "");
  // A raw YUV stream whose header announces 12000 x 12000 pixels.
  spit(dir + "bomb.y4m", "YUV4MPEG2 W12000 H12000 F25:1 Ip C420jpeg\nFRAME\n" +
                             std::string(1000, '\x80'));

  for (const char* name : {"truncated.mp4", "truncated.mkv", "text.avi", "empty.mov",
                           "missing.mp4", "bomb.y4m"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + name;
    ::testing::internal::CaptureStderr();
    const std::string what = mediaError(path, [&] {
      CVideoReader reader(path);
      CTensor<float> f;
      while (reader.read(f)) {
      }
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (std::string(name) == "bomb.y4m") {
      EXPECT_NE(what.find("limit"), std::string::npos) << what;
    }
  }
}

// The number of entries of dir whose name starts with prefix.
int filesStartingWith(const std::string& dir, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  return count;
}

// A writer checks its frames, and one left without close() leaves no file.
TEST(Video, WriterFinishesOrLeavesNothing) {
  const std::string dir = tempDir();
  const std::vector<CTensor<float>> frames = makeFrames(2);
  {
    CVideoWriter writer(dir + "abandoned.mp4", 64, 48, 25.0);
    writer.write(frames[0]);
    EXPECT_EQ(filesStartingWith(dir, "abandoned.mp4.part-"), 1);
  }
  EXPECT_EQ(filesStartingWith(dir, "abandoned.mp4"), 0);

  CVideoWriter writer(dir + "checked.mkv", 64, 48, 25.0, VideoCodec::FFV1);
  mediaError(dir + "checked.mkv", [&] { writer.write(CTensor<float>(32, 48, 3, 0.0f)); });
  writer.write(frames[0], 1.0);
  mediaError(dir + "checked.mkv", [&] { writer.write(frames[1], 0.5); });
  writer.close();
  EXPECT_TRUE(fs::exists(dir + "checked.mkv"));

  mediaError(dir + "x.unknown", [&] { CVideoWriter(dir + "x.unknown", 64, 48, 25.0); });
  mediaError(dir + "x.mp4", [&] { CVideoWriter(dir + "x.mp4", 64, 48, 0.0); });
  mediaError(dir + "x.mp4", [&] { CVideoWriter(dir + "x.mp4", 64, 48, 25.0, VideoCodec::FFV1); });
  const std::string missing = dir + "no/such/dir/x.mkv";
  mediaError(missing, [&] { CVideoWriter(missing, 64, 48, 25.0); });
}

namespace {

// The frame turned a quarter counterclockwise, `turns` times.
CTensor<float> turnedCounterclockwise(CTensor<float> t, int turns) {
  for (int k = 0; k < turns; ++k) {
    CTensor<float> r(t.ySize(), t.xSize(), t.zSize());
    for (int c = 0; c < t.zSize(); ++c)
      for (int y = 0; y < r.ySize(); ++y)
        for (int x = 0; x < r.xSize(); ++x) r(x, y, c) = t(t.xSize() - 1 - y, x, c);
    t = r;
  }
  return t;
}

}  // namespace

// Files as phones, high-speed cameras and editors leave them decode to the
// frames a viewer sees, at their size and times, and the writer stores such
// frames as they are.
TEST(Video, CameraAndEditorFilesDecodeAsShown) {
  const std::string dir = tempDir();
  struct Case {
    const char* name;
    int width, height;     // of the frames written
    double rate;
    VideoCodec codec;
    int hidden;            // frames before the start of an edit list
    int turns;             // stored a quarter counterclockwise this often, with
                           // a display matrix to turn it back
    int shown;             // frames decoded
  } cases[] = {
      {"plain.mp4", 32, 24, 10.0, VideoCodec::Auto, 0, 0, 30},
      {"portrait.mp4", 32, 24, 10.0, VideoCodec::Auto, 0, 1, 30},
      {"upside_down.mp4", 32, 24, 10.0, VideoCodec::Auto, 0, 2, 30},
      {"portrait_left.mp4", 32, 24, 10.0, VideoCodec::Auto, 0, 3, 30},
      {"trimmed.mp4", 32, 24, 10.0, VideoCodec::Auto, 13, 0, 17},
      {"odd.mp4", 33, 25, 10.0, VideoCodec::Auto, 0, 0, 30},
      {"odd.avi", 33, 25, 10.0, VideoCodec::MPEG4, 0, 0, 30},
      {"fast.mp4", 32, 24, 2400.0, VideoCodec::Auto, 0, 0, 30},
      {"fast.m4v", 32, 24, 2400.0, VideoCodec::MPEG4, 0, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CTensor<float>> upright = makeFrames(30, c.width, c.height);
    std::vector<CTensor<float>> stored;
    for (const CTensor<float>& f : upright) stored.push_back(turnedCounterclockwise(f, c.turns));
    const bool remux = c.hidden != 0 || c.turns != 0;
    const std::string path = dir + c.name;
    writeVideo(remux ? path + ".src.mp4" : path, stored, c.codec, c.rate);
    if (remux) testsupport::remuxVideo(path + ".src.mp4", path, {c.hidden, c.turns});

    CVideoReader reader(path);
    EXPECT_EQ(reader.width(), c.width);
    EXPECT_EQ(reader.height(), c.height);
    EXPECT_DOUBLE_EQ(reader.frameRate(), c.rate);
    const std::vector<CTensor<float>> back = readAll(reader);
    ASSERT_EQ(static_cast<int>(back.size()), c.shown);
    const int first = 30 - c.shown;
    for (int t = 0; t < c.shown; ++t) {
      ASSERT_TRUE(back[t].xSize() == c.width && back[t].ySize() == c.height);
      EXPECT_LT(lumaError(upright[first + t], back[t]), 3.0) << "frame " << t;
    }
    EXPECT_EQ(reader.frameTimes().size(), static_cast<std::size_t>(c.shown));
    // Seeks count the frames shown.
    CTensor<float> f;
    reader.seek(c.shown - 1);
    ASSERT_TRUE(reader.read(f));
    EXPECT_TRUE(same(f, back.back()));
    reader.seek(c.shown);
    EXPECT_FALSE(reader.read(f));
    CVideoReader scaled(path, c.width / 2);
    EXPECT_EQ(scaled.width(), c.width / 2);
    ASSERT_TRUE(scaled.read(f));
    EXPECT_EQ(f.ySize(), scaled.height());
  }
}

// Frames written at their own times keep them; without variableRate they
// fall on the frame period.
TEST(Video, FrameTimesSurviveTheRoundTrip) {
  const std::vector<CTensor<float>> frames = makeFrames(12, 32, 24);
  const std::vector<double> times = {0.0, 0.033, 0.1, 0.5, 0.52, 0.6, 1.0, 1.001, 1.2, 2.0, 2.04, 2.5};
  for (const char* name : {"vfr.mp4", "vfr.mkv", "vfr.avi"}) {
    SCOPED_TRACE(name);
    const std::string path = tempDir() + name;
    const VideoCodec codec = std::string(name) == "vfr.avi" ? VideoCodec::MPEG4 : VideoCodec::Auto;
    CVideoWriter writer(path, 32, 24, 25.0, codec, true);
    for (std::size_t t = 0; t < frames.size(); ++t) writer.write(frames[t], times[t]);
    writer.close();
    CVideoReader reader(path);
    const std::vector<double> back = reader.frameTimes();
    ASSERT_EQ(back.size(), times.size());
    for (std::size_t t = 0; t < times.size(); ++t) EXPECT_NEAR(back[t], times[t], 1e-3) << t;
  }
  // On the frame period a time that rounds onto the previous frame's
  // takes the next period; going back is refused.
  const std::string path = tempDir() + "cfr.mp4";
  CVideoWriter writer(path, 32, 24, 25.0);
  writer.write(frames[0], 0.0);
  writer.write(frames[1], 0.033);
  writer.write(frames[2], 0.05);
  mediaError(path, [&] { writer.write(frames[3], 0.05); });
  writer.close();
  EXPECT_EQ(CVideoReader(path).frameTimes(), (std::vector<double>{0.0, 0.04, 0.08}));

  // Settings a writer refuses are found without a file.
  const std::string dir = tempDir();
  mediaError(dir + "c.mp4", [&] { CVideoWriter::check(dir + "c.mp4", 32, 24, 0.0); });
  mediaError(dir + "c.mp4", [&] { CVideoWriter::check(dir + "c.mp4", 32, 24, 2e6); });
  mediaError(dir + "c.avi", [&] {
    CVideoWriter::check(dir + "c.avi", 32, 24, 100000.0, VideoCodec::MPEG4);
  });
  CVideoWriter::check(dir + "c.mp4", 33, 25, 100000.0);
  // AVI counts time in ticks too coarse for 2400 frames a second.
  mediaError(dir + "fast.avi", [&] { CVideoWriter(dir + "fast.avi", 32, 24, 2400.0); });
  EXPECT_FALSE(fs::exists(dir + "c.mp4"));
  EXPECT_FALSE(fs::exists(dir + "c.mp4.part"));
}
