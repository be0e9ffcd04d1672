// The pipeline end to end: the motionseg program on a generated video, the
// equality with trajcluster + densify, the units of work, the flow cache and
// cancelling.
#include "motionseg/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/label_colors.h"
#include "core/program_runner.h"
#include "core/synthetic.h"
#include "core/tensor.h"
#include "flow/optic_flow.h"
#include "media/image_io.h"
#include "media/video.h"
#include "media/video_fixture.h"

namespace fs = std::filesystem;
using testsupport::ProgramResult;
using testsupport::slurp;

namespace {

ProgramResult motionsegProgram(const std::vector<std::string>& args) {
  return testsupport::runProgram("motionseg", args, ::testing::TempDir());
}

std::string scratch(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "pipeline_" + name + "/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::uint8_t> readMask(const std::string& path) {
  CTensor<float> image;
  media::readImage(path, image);
  std::vector<std::uint8_t> mask(image.data(), image.data() + image.size());
  return mask;
}

// Share of pixels whose mask value agrees with the true object map after the
// best assignment of one mask value per object (background included); the
// objects must get values distinct from each other and from the background.
double agreement(const std::vector<std::vector<std::uint8_t>>& masks, const SyntheticSequence& s) {
  const int objects = static_cast<int>(s.objects.size());
  std::vector<std::map<int, long long>> counts(objects + 1);
  for (int t = 0; t < s.frames; ++t) {
    const CMatrix<int> truth = s.mask(t);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        ++counts[truth(x, y) + 1][masks[t][static_cast<std::size_t>(y) * s.width + x]];
  }
  std::vector<int> value(objects + 1);
  long long agree = 0, total = 0;
  for (int o = 0; o <= objects; ++o) {
    long long best = -1;
    for (const auto& c : counts[o]) {
      total += c.second;
      if (c.second > best) {
        best = c.second;
        value[o] = c.first;
      }
    }
    agree += best;
  }
  for (int a = 0; a <= objects; ++a)
    for (int b = a + 1; b <= objects; ++b)
      if (value[a] == value[b]) return 0.0;
  return static_cast<double>(agree) / total;
}

SyntheticSequence shortSequence() { return twoObjectSequence(); }

// The sequence as a lossless video.
std::string writeVideo(const std::string& dir, const SyntheticSequence& s) {
  const std::string path = dir + "objects.mkv";
  media::CVideoWriter writer(path, s.width, s.height, 10.0, media::VideoCodec::FFV1);
  for (int t = 0; t < s.frames; ++t) writer.write(s.frame(t));
  writer.close();
  return path;
}

struct FileTime {
  long long sec, nsec, inode;
  bool operator==(const FileTime& o) const { return sec == o.sec && nsec == o.nsec && inode == o.inode; }
};
FileTime fileTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_ino)};
}

}  // namespace

TEST(MotionsegProgram, VideoToMasksSummaryAndReusedFlowCache) {
  const std::string dir = scratch("video");
  const SyntheticSequence s = shortSequence();
  const std::string video = writeVideo(dir, s);
  const std::string out = dir + "out";

  ProgramResult r = motionsegProgram({video, "-o", out, "--spacing", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // progress goes to standard error only
  EXPECT_TRUE(contains(r.err, "motionseg: flow:")) << r.err;

  std::vector<std::vector<std::uint8_t>> masks;
  for (int t = 0; t < s.frames; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.png", t);
    masks.push_back(readMask(out + "/masks/" + name));
    ASSERT_EQ(masks.back().size(), static_cast<std::size_t>(s.width) * s.height);
    EXPECT_TRUE(fs::exists(out + "/points/" + name));
  }
  EXPECT_GT(agreement(masks, s), 0.9);
  EXPECT_TRUE(fs::exists(out + "/tracks.dat"));
  {
    media::CVideoReader overlay(out + "/overlay.mp4");
    EXPECT_EQ(overlay.width(), s.width);
    EXPECT_EQ(overlay.height(), s.height);
    EXPECT_NEAR(overlay.frameRate(), 10.0, 1e-6);
    CTensor<float> frame;
    int frames = 0;
    while (overlay.read(frame)) ++frames;
    EXPECT_EQ(frames, s.frames);
  }

  const nlohmann::json summary = nlohmann::json::parse(slurp(out + "/summary.json"));
  EXPECT_EQ(summary["input"], video);
  EXPECT_EQ(summary["frames"], s.frames);
  EXPECT_EQ(summary["width"], s.width);
  EXPECT_EQ(summary["height"], s.height);
  EXPECT_EQ(summary["parameters"]["spacing"], 4);
  EXPECT_EQ(summary["parameters"]["lambda"], 100.0);
  EXPECT_EQ(summary["parameters"]["iterations"], 300);
  EXPECT_GT(summary["trajectories"].get<int>(), 50);
  ASSERT_GE(summary["clusters"].size(), 3u);  // background and two objects
  int trajectories = 0;
  for (const auto& c : summary["clusters"]) {
    trajectories += c["trajectories"].get<int>();
    const int label = c["label"];
    EXPECT_EQ(c["colour"][0], NLabelColors::channel(label, 0));
    EXPECT_LE(c["first_frame"].get<int>(), c["last_frame"].get<int>());
    EXPECT_GT(c["mean_dense_area"].get<double>(), 0.0);
  }
  EXPECT_EQ(trajectories, summary["trajectories"].get<int>());
  for (const char* stage : {"decode", "flow", "tracking", "clustering", "dense", "output"}) {
    EXPECT_GE(summary["stages"][stage]["wall_seconds"].get<double>(), 0.0) << stage;
    EXPECT_GE(summary["stages"][stage]["cpu_seconds"].get<double>(), 0.0) << stage;
  }
  EXPECT_GT(summary["stages"]["flow"]["wall_seconds"].get<double>(), 0.0);
  EXPECT_GT(summary["peak_memory_bytes"].get<long long>(), 0);
  EXPECT_EQ(summary["version"], motionseg::version());

  // A second run into the same folder computes no flow; with other
  // parameters the trajectories are made again from the cached flow.
  const std::string flowFile = out + "/flow/ForwardFlow000.flo";
  const FileTime before = fileTime(flowFile);
  const std::string tracksBefore = slurp(out + "/tracks.dat");
  r = motionsegProgram({video, "-o", out, "--spacing", "4", "--nu", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "motionseg: flow:")) << r.err;
  EXPECT_TRUE(contains(r.err, "motionseg: tracking:")) << r.err;
  EXPECT_TRUE(fileTime(flowFile) == before);

  // Other frames (here: another width) never use that cache: the flow is
  // computed anew at the new size, and every mask is replaced by one of it.
  r = motionsegProgram({video, "-o", out, "--spacing", "4", "--width", "64", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "made from other frames")) << r.err;
  EXPECT_FALSE(fileTime(flowFile) == before);
  CTensor<float> flow;
  ASSERT_TRUE(COpticFlow::readMiddlebury(flowFile.c_str(), flow, true));
  EXPECT_EQ(flow.xSize(), 64);
  EXPECT_EQ(flow.ySize(), 48);
  int maskFiles = 0;
  for (const auto& entry : fs::directory_iterator(out + "/masks")) {
    SCOPED_TRACE(entry.path().string());
    CTensor<float> mask;
    media::readImage(entry.path().string(), mask);
    EXPECT_EQ(mask.xSize(), 64);
    EXPECT_EQ(mask.ySize(), 48);
    ++maskFiles;
  }
  EXPECT_EQ(maskFiles, s.frames);
}

TEST(MotionsegProgram, BadInputEndsWithOneLineAndADocumentedStatus) {
  const std::string dir = scratch("bad");
  SyntheticSequence s;
  s.width = 32;
  s.height = 24;
  s.frames = 2;
  s.write(dir, "seq");
  const std::string input = dir + "seq";
  std::ofstream(dir + "file") << "x";
  std::ofstream(dir + "broken.mp4") << "not a video";
  // A folder whose second frame is cut short inside its samples.
  fs::create_directories(dir + "damaged");
  fs::copy_file(input + "/frame000.ppm", dir + "damaged/frame000.ppm");
  std::ofstream(dir + "damaged/frame001.ppm") << "P6\n32 24\n255\nabc";
  // A folder whose second frame has no Netpbm header at all.
  fs::create_directories(dir + "headless");
  fs::copy_file(input + "/frame000.ppm", dir + "headless/frame000.ppm");
  std::ofstream(dir + "headless/frame001.ppm") << "just some bytes";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{input, "-o", dir + "o", "--bogus"}, 2, "--bogus"},
      {{input, "-o", dir + "o", "--spacing", "abc"}, 2, "spacing"},
      {{input, "-o", dir + "o", "--spacing", "0"}, 2, "spacing"},
      {{input, "-o", dir + "o", "--frames", "-3"}, 2, "frames"},
      {{input, "-o", dir + "o", "--preset", "quick"}, 2, "--preset"},
      {{input, "-o", dir + "o", "--window", "1"}, 2, "--window"},
      {{input, "-o", dir + "o", "--window", "-4"}, 2, "window"},
      {{input, "-o", dir + "o", "--window", "4", "--overlap", "4"}, 2, "--overlap must lie in 0 ... 3"},
      {{input}, 2, "-o OUTDIR"},
      {{input, "-o", dir + "o", "--start", "5"}, 2, "start frame 5"},
      {{dir + "missing.mp4", "-o", dir + "o"}, 3, "missing.mp4"},
      {{dir + "broken.mp4", "-o", dir + "o"}, 3, "broken.mp4"},
      {{input, "-o", dir + "file/out"}, 3, "file"},
      {{dir + "damaged", "-o", dir + "o", "-q"}, 3, "frame001.ppm"},
      {{dir + "headless", "-o", dir + "headless-out", "-q"}, 3, "headless/frame001.ppm"},
      {{input, "-o", dir + "o", "--merge", "bogus"}, 2, "bogus"},
      {{input, "-o", dir + "o", "--merge", "-1"}, 2, "merge"},
      {{input, "-o", dir + "o", "--clustering", "kmeans"}, 2, "clustering"},
      {{input, "-o", dir + "o", "--method", "fast"}, 2, "method"},
      {{input, "-o", dir + "o", "--method", "faithful", "--merge", "none"}, 2, "method"},
      // faithful is one graph, as trajcluster clusters
      {{input, "-o", dir + "o", "--method", "faithful", "--window", "4"}, 2, "method"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = motionsegProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "motionseg: error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  ProgramResult r = motionsegProgram({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, motionseg::version()));
  r = motionsegProgram({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "--no-dense"));

  // The clustering and merge options reach the run: its summary names them.
  struct Method {
    std::vector<std::string> args;
    std::string clustering, merge;
  } methods[] = {
      {{"--clustering", "multicut", "--merge", "translation"}, "multicut", "translation"},
      {{"--clustering", "spectral", "--merge", "none"}, "spectral", "none"},
      {{"--merge", "0.5"}, motionseg::Options().clustering, "affine:0.5"},
      {{"--method", "faithful"}, "spectral", "affine"},
  };
  for (const Method& m : methods) {
    std::vector<std::string> args{input, "-o", dir + "m", "-q"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    r = motionsegProgram(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json parameters = nlohmann::json::parse(slurp(dir + "m/summary.json"))["parameters"];
    EXPECT_EQ(parameters["clustering"], m.clustering) << m.args[1];
    EXPECT_EQ(parameters["merge"], m.merge) << m.args[1];
  }

  // A cache folder the user named that holds flow of other frames is refused.
  ASSERT_EQ(motionsegProgram({input, "-o", dir + "a", "--flow-cache", dir + "cache", "-q"}).status, 0);
  r = motionsegProgram({input, "-o", dir + "b", "--flow-cache", dir + "cache", "--width", "16", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "other frames")) << r.err;
  EXPECT_FALSE(fs::exists(dir + "b/summary.json"));
  // ... and so is one that holds flow of the same frames made by another preset.
  r = motionsegProgram(
      {input, "-o", dir + "c", "--flow-cache", dir + "cache", "--preset", "fast", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "flow settings")) << r.err;
  EXPECT_FALSE(fs::exists(dir + "c/summary.json"));
}

// The fast preset still separates the objects; its flow never stands in for
// the accurate flow in the run's cache, nor its tracks or masks for the
// accurate ones, and going back to accurate gives the accurate results again.
TEST(MotionsegProgram, PresetsNeverShareFlowOrResults) {
  const std::string dir = scratch("preset");
  const SyntheticSequence s = shortSequence();
  s.write(dir, "seq");
  const std::string input = dir + "seq", out = dir + "out";
  const std::string flowFile = out + "/flow/ForwardFlow004.flo";
  ProgramResult r = motionsegProgram({input, "-o", out, "--spacing", "4", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string accurateFlow = slurp(flowFile), accurateTracks = slurp(out + "/tracks.dat");
  const std::string accurateMask = slurp(out + "/masks/00004.png");

  r = motionsegProgram({input, "-o", out, "--spacing", "4", "--preset", "fast"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "motionseg: flow:")) << r.err;
  EXPECT_TRUE(contains(r.err, "other frames or flow settings")) << r.err;
  EXPECT_NE(slurp(flowFile), accurateFlow);
  EXPECT_NE(slurp(out + "/tracks.dat"), accurateTracks);
  std::vector<std::vector<std::uint8_t>> masks;
  for (int t = 0; t < s.frames; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.png", t);
    masks.push_back(readMask(out + "/masks/" + name));
  }
  EXPECT_GT(agreement(masks, s), 0.9);
  EXPECT_EQ(nlohmann::json::parse(slurp(out + "/summary.json"))["parameters"]["preset"], "fast");

  r = motionsegProgram({input, "-o", out, "--spacing", "4", "--preset", "accurate", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(flowFile), accurateFlow);
  EXPECT_EQ(slurp(out + "/tracks.dat"), accurateTracks);
  EXPECT_EQ(slurp(out + "/masks/00004.png"), accurateMask);
}

// The fast preset starts each frame's dense solve from the frame before:
// masks made again after an interruption, by a unit of a few frames inside
// the chain, or with other thread counts are the masks of one whole run.
TEST(MotionsegProgram, FastMasksDoNotDependOnUnitsOrResumption) {
  const std::string dir = scratch("fastdense");
  const SyntheticSequence s = shortSequence();
  s.write(dir, "seq");
  const std::string input = dir + "seq", out = dir + "out";
  ProgramResult r = motionsegProgram({input, "-o", out, "--spacing", "4", "--preset", "fast", "--threads", "1", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto maskFile = [&](int t) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.png", t);
    return out + "/masks/" + name;
  };
  std::vector<std::string> whole;
  for (int t = 0; t < s.frames; ++t) whole.push_back(slurp(maskFile(t)));
  const nlohmann::json summary = nlohmann::json::parse(slurp(out + "/summary.json"));
  ASSERT_TRUE(summary.contains("flicker_percent"));
  EXPECT_GE(summary["flicker_percent"].get<double>(), 0.0);
  EXPECT_LT(summary["flicker_percent"].get<double>(), 10.0);

  for (int t : {4, 7, 8}) fs::remove(maskFile(t));
  r = motionsegProgram({"dense", input, "-o", out, "--spacing", "4", "--preset", "fast", "--frame-range", "7:9",
                        "--threads", "3", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(maskFile(4)));
  r = motionsegProgram({input, "-o", out, "--spacing", "4", "--preset", "fast", "--threads", "2", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int t = 0; t < s.frames; ++t) EXPECT_EQ(slurp(maskFile(t)), whole[t]) << "frame " << t;

  // Without the flow a frame starts from, the unit stops with a file error.
  fs::remove(out + "/flow/BackwardFlow004.flo");
  fs::remove(maskFile(5));
  r = motionsegProgram({"dense", input, "-o", out, "--spacing", "4", "--preset", "fast", "--frame-range", "5:6", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "BackwardFlow004.flo")) << r.err;
  EXPECT_FALSE(fs::exists(maskFile(5)));
}

// Videos as phones, high-speed cameras and editors leave them: the run uses
// the frames a viewer sees (upright, at their size and times, as many as
// decode), its masks and overlay have that size and the overlay those
// times; a start past the decodable frames is a bad argument before any work.
TEST(MotionsegProgram, CameraAndEditorVideosGiveMasksAndOverlayAsShown) {
  const std::string dir = scratch("fixtures");
  struct Case {
    const char* name;
    int width, height;  // of the stored frames
    double rate;
    int hidden;         // frames before the start of an edit list
    int turns;          // display matrix: quarter turns clockwise
    bool irregular;     // frames at uneven times
    std::vector<std::string> args;
    int status;
    int frames;         // masks and overlay frames; message when status != 0
    std::string message;
  } cases[] = {
      // Stream copy cut: the container announces 20 frames, 13 decode.
      {"trimmed.mp4", 48, 32, 10.0, 7, 0, false, {"--frames", "16"}, 0, 13, ""},
      {"trimmed.mp4", 48, 32, 10.0, 7, 0, false, {"--start", "15", "--frames", "3"}, 2, 0,
       "start frame 15 is past the last of 13 frames"},
      {"trimmed.mp4", 48, 32, 10.0, 7, 0, false, {"--start", "15"}, 2, 0,
       "start frame 15 is past the last of 13 frames"},
      {"portrait.mp4", 48, 32, 10.0, 0, 1, false, {}, 0, 8, ""},
      {"odd.mp4", 49, 33, 10.0, 0, 0, false, {}, 0, 8, ""},
      {"fast.mp4", 48, 32, 2400.0, 0, 0, false, {}, 0, 8, ""},
      {"irregular.mp4", 48, 32, 25.0, 0, 0, true, {}, 0, 8, ""},
      {"small.mp4", 48, 32, 10.0, 0, 0, false, {"--width", "100000"}, 2, 0, "limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0] + " " + c.args[1]));
    SyntheticSequence s;
    s.width = c.width;
    s.height = c.height;
    s.frames = c.hidden == 0 ? 8 : 20;
    s.objects.push_back({6.0f, 6.0f, 16, 14, 2.0f, 1.0f, 5});
    const std::string video = dir + c.name;
    if (!fs::exists(video)) {
      const std::string made = c.hidden != 0 || c.turns != 0 ? video + ".src.mp4" : video;
      media::CVideoWriter writer(made, s.width, s.height, c.rate, media::VideoCodec::Auto,
                                 c.irregular);
      double time = 0.0;
      for (int t = 0; t < s.frames; ++t) {
        if (c.irregular)
          writer.write(s.frame(t), time);
        else
          writer.write(s.frame(t));
        time += t % 3 == 0 ? 0.2 : 0.04;
      }
      writer.close();
      if (made != video) testsupport::remuxVideo(made, video, {c.hidden, c.turns});
    }
    const std::string out = dir + "out_" + std::to_string(&c - cases);
    std::vector<std::string> args = {video, "-o", out, "-q", "--spacing", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = motionsegProgram(args);
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_FALSE(fs::exists(out + "/flow")) << "work was done";
      continue;
    }
    const int W = c.turns % 2 ? c.height : c.width, H = c.turns % 2 ? c.width : c.height;
    const nlohmann::json summary = nlohmann::json::parse(slurp(out + "/summary.json"));
    EXPECT_EQ(summary["frames"], c.frames);
    EXPECT_EQ(summary["width"], W);
    EXPECT_EQ(summary["height"], H);
    for (int t = 0; t < c.frames; ++t) {
      char name[16];
      std::snprintf(name, sizeof name, "%05d.png", t);
      CTensor<float> mask;
      media::readImage(out + "/masks/" + name, mask);
      EXPECT_TRUE(mask.xSize() == W && mask.ySize() == H) << name;
    }
    EXPECT_FALSE(fs::exists(out + "/masks/" + std::string(c.frames < 10 ? "0000" : "000") +
                            std::to_string(c.frames) + ".png"));
    media::CVideoReader overlay(out + "/overlay.mp4");
    EXPECT_EQ(overlay.width(), W);
    EXPECT_EQ(overlay.height(), H);
    EXPECT_NEAR(overlay.frameRate(), c.rate, 1e-6);
    const std::vector<double> shown = overlay.frameTimes();
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(c.frames));
    const std::vector<double> source = media::CVideoReader(video).frameTimes();
    for (int t = 0; t < c.frames; ++t)
      EXPECT_NEAR(shown[t], source[t] - source[0], 1e-3) << "frame " << t;
  }
}

// Runs motionseg with args, one of which names the FIFO `fifo`: once the
// program has opened the FIFO to read its list, it gets SIGTERM, and only
// then the list's text. Returns the exit status (-1: the program never
// opened the FIFO). The signal is pending before the program can read a
// byte of the list, so the outcome does not depend on timing.
int terminatedWhileReadingList(const std::vector<std::string>& args, const std::string& fifo,
                               const std::string& list) {
  if (mkfifo(fifo.c_str(), 0600) != 0) return -2;
  const char* bin = std::getenv("MOTIONSEG_BIN");
  const std::string program = std::string(bin ? bin : "bin") + "/motionseg";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -3;
  // Opening without blocking fails until the reader is there; a program
  // that ends before opening it never blocks the test.
  int fd = -1, status = 0;
  while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  if (write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
    close(fd);
    waitpid(pid, &status, 0);
    return -4;
  }
  close(fd);
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// plan and evaluate honour the first Ctrl-C or SIGTERM: status 4, and no
// task lists or scores are written.
TEST(MotionsegProgram, PlanAndEvaluateStopAtTheFirstSignal) {
  const std::string dir = scratch("signal");
  SyntheticSequence s;
  s.width = 32;
  s.height = 24;
  s.frames = 3;
  s.write(dir, "seq");
  fs::create_directories(dir + "masks");
  std::vector<std::uint8_t> zeros(32 * 24, 0);
  for (int f = 0; f < 3; ++f) media::writeLabelPNG(dir + "masks/0000" + std::to_string(f) + ".png", zeros, 32, 24);

  EXPECT_EQ(terminatedWhileReadingList({"plan", "--list", dir + "inputs.fifo", "-o", dir + "planned"},
                                       dir + "inputs.fifo", dir + "seq\n"),
            4);
  EXPECT_FALSE(fs::exists(dir + "planned/tasks"));
  EXPECT_EQ(terminatedWhileReadingList({"evaluate", "--list", dir + "pairs.fifo", "--json", dir + "scores.json"},
                                       dir + "pairs.fifo", dir + "masks " + dir + "masks\n"),
            4);
  EXPECT_FALSE(fs::exists(dir + "scores.json"));
  // Without the signal both succeed.
  EXPECT_EQ(motionsegProgram({"plan", dir + "seq", "-o", dir + "planned"}).status, 0);
  EXPECT_EQ(motionsegProgram({"evaluate", dir + "masks", dir + "masks", "--json", dir + "scores.json"}).status, 0);
  EXPECT_TRUE(fs::exists(dir + "scores.json"));
}

// The labels equal trajcluster's track file and densify's dense pictures on
// the same frames and parameters; the units in any chunking and order give
// the same bytes.
TEST(Pipeline, EqualsTrajclusterAndDensifyAndTheUnitsInAnyOrder) {
  const std::string dir = scratch("equal");
  const SyntheticSequence s = shortSequence();
  s.write(dir + "data", "seq");
  std::ofstream(dir + "run.cfg") << "s dataDir " << dir << "data\ns resultDir " << dir << "res\n"
                                 << "s flowDirIn flow\ns trackingDirOut tracking\n"
                                 << "s sparseSegmentationDirOut sparse\n";
  ProgramResult r = testsupport::runProgram("trajcluster", {dir + "run.cfg", "seq", "0", "10", "4"},
                                            ::testing::TempDir());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = dir + "res/Lanterna4_all_0000060.00/seq/";
  ASSERT_TRUE(fs::exists(run + "Tracks10.dat"));
  std::ofstream(dir + "densify.cfg") << "s dataDir " << dir << "data/seq\ns tracksDir " << run
                                     << "\ns resultDir " << run << "\nf lambda 100\ni maxiter 300\n";
  r = testsupport::runProgram("densify", {dir + "densify.cfg", "frame000.ppm", "Tracks10.dat", "-1", "dense"},
                              ::testing::TempDir());
  ASSERT_EQ(r.status, 0) << r.err;

  motionseg::Options options;
  options.input = dir + "data/seq/seq.bmf";
  options.outDir = dir + "whole";
  options.spacing = 4;
  options.quiet = true;
  options.clustering = "spectral";  // the faithful method
  options.merge = "affine";
  const motionseg::Result result = motionseg::segment(options);
  EXPECT_EQ(slurp(dir + "whole/tracks.dat"), slurp(run + "Tracks10.dat"));
  ASSERT_EQ(result.masks.size(), static_cast<std::size_t>(s.frames) * s.width * s.height);
  for (int t = 0; t < s.frames; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%03d_dense.ppm", t);
    CTensor<float> dense;
    dense.readFromPPM((run + "dense/" + name).c_str());
    int mismatches = 0;
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const int label = result.masks[(static_cast<std::size_t>(t) * s.height + y) * s.width + x] - 1;
        ASSERT_GE(label, 0);
        for (int c = 0; c < 3; ++c) mismatches += dense(x, y, c) != NLabelColors::channel(label, c);
      }
    EXPECT_EQ(mismatches, 0) << "frame " << t;
  }
  EXPECT_EQ(result.tracks.size(), static_cast<std::size_t>(nlohmann::json::parse(result.summaryJson)["trajectories"]));

  // Units in chunks, out of order, some twice.
  motionseg::Options units = options;
  units.outDir = dir + "units";
  motionseg::computeFlow(units, 5, 9);
  motionseg::computeFlow(units, 0, 3);
  motionseg::computeFlow(units, 2, 6);
  motionseg::trackAndCluster(units);
  motionseg::densifyFrames(units, 6, 100);
  motionseg::densifyFrames(units, 0, 3);
  motionseg::densifyFrames(units, 2, 7);
  motionseg::assemble(units);
  EXPECT_EQ(slurp(dir + "units/tracks.dat"), slurp(dir + "whole/tracks.dat"));
  for (int t = 0; t < s.frames; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.png", t);
    EXPECT_EQ(readMask(dir + "units/masks/" + name), readMask(dir + "whole/masks/" + name)) << t;
    EXPECT_EQ(slurp(dir + "units/points/" + name), slurp(dir + "whole/points/" + name)) << t;
  }
  for (int p = 0; p + 1 < s.frames; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "ForwardFlow%03d.flo", p);
    EXPECT_EQ(slurp(dir + "units/flow/" + name), slurp(dir + "whole/flow/" + name)) << p;
    EXPECT_EQ(slurp(dir + "units/flow/" + name), slurp(dir + "data/seq/flow/" + name)) << p;
  }

  // flowPair gives the cached fields.
  CTensor<float> forward, backward, cached;
  CTensor<float> frame3, frame4;
  frame3.readFromPPM((dir + "data/seq/frame003.ppm").c_str());
  frame4.readFromPPM((dir + "data/seq/frame004.ppm").c_str());
  motionseg::flowPair(frame3, frame4, forward, backward);
  ASSERT_TRUE(COpticFlow::readMiddlebury((dir + "whole/flow/BackwardFlow003.flo").c_str(), cached, true));
  ASSERT_EQ(cached.size(), backward.size());
  EXPECT_TRUE(std::equal(cached.data(), cached.data() + cached.size(), backward.data()));
}

// A windowed run through the program and through the units: every window
// and its link decisions in the summary, the labels of the track file among
// the global labels, and the same files whichever way it ran.
TEST(MotionsegProgram, WindowedRunListsWindowsAndGivesTheSameFilesAsTheUnits) {
  const std::string dir = scratch("windowed");
  const SyntheticSequence s = shortSequence();  // 10 frames
  s.write(dir, "seq");
  const std::string input = dir + "seq";
  ProgramResult r = motionsegProgram(
      {input, "-o", dir + "out", "--spacing", "4", "--window", "6", "--overlap", "2", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json summary = nlohmann::json::parse(slurp(dir + "out/summary.json"));
  EXPECT_EQ(summary["parameters"]["window"], 6);
  EXPECT_EQ(summary["parameters"]["overlap"], 2);
  // Windows [0,6) [4,10).
  ASSERT_EQ(summary["windows"].size(), 2u);
  std::set<int> globals;
  for (std::size_t w = 0; w < 2; ++w) {
    EXPECT_EQ(summary["windows"][w]["first_frame"], 4 * static_cast<int>(w));
    EXPECT_EQ(summary["windows"][w]["last_frame"], 4 * static_cast<int>(w) + 5);
    for (const auto& c : summary["windows"][w]["clusters"]) {
      globals.insert(c["global_label"].get<int>());
      EXPECT_EQ(c["decision"] == "first", w == 0) << c;
    }
  }
  ASSERT_FALSE(summary["clusters"].empty());
  for (const auto& c : summary["clusters"]) EXPECT_EQ(globals.count(c["label"].get<int>()), 1u) << c;
  // Both objects move apart from the background in the second window.
  EXPECT_GE(summary["windows"][1]["clusters"].size(), 3u);

  // The same run as units, the dense part in two chunks, later first.
  motionseg::Options o;
  o.input = input;
  o.outDir = dir + "units";
  o.spacing = 4;
  o.window = 6;
  o.overlap = 2;
  o.quiet = true;
  EXPECT_THROW(motionseg::densifyFrames(o, 0, 10), motionseg::EFileError);
  motionseg::trackAndCluster(o);
  motionseg::densifyFrames(o, 5, 10);
  motionseg::densifyFrames(o, 0, 5);
  motionseg::assemble(o);
  EXPECT_EQ(slurp(dir + "units/tracks.dat"), slurp(dir + "out/tracks.dat"));
  for (int t = 0; t < s.frames; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.png", t);
    EXPECT_EQ(slurp(dir + "units/masks/" + name), slurp(dir + "out/masks/" + name)) << t;
  }
  // A damaged window state is a file error naming it.
  std::ofstream(dir + "units/.motionseg/windows.json") << "{";
  fs::remove_all(dir + "units/masks");
  try {
    motionseg::densifyFrames(o, 0, 1);
    ADD_FAILURE() << "no error";
  } catch (const motionseg::EFileError& e) {
    EXPECT_TRUE(contains(e.what(), "windows.json")) << e.what();
  }
}

// With either clusterer and its merge rule, a range no longer than a window
// gives the track file of the single graph.
TEST(MotionsegProgram, ARangeNoLongerThanAWindowIsTheSingleGraphOfEachClusterer) {
  const std::string dir = scratch("one-window");
  const SyntheticSequence s = shortSequence();  // 10 frames
  s.write(dir, "seq");
  const std::string input = dir + "seq";
  for (const std::string clustering : {"multicut", "spectral"}) {
    for (const std::string window : {"0", "20"}) {
      std::vector<std::string> run = {input, "--spacing", "4", "--no-dense", "--clustering",
                                      clustering, "--flow-cache", dir + "flow", "-q",
                                      "-o", dir + clustering + window, "--window", window};
      if (clustering == "spectral")
        for (const char* more : {"--regions", "5", "--merge", "none"}) run.push_back(more);
      const ProgramResult r = motionsegProgram(run);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string single = slurp(dir + clustering + "0/tracks.dat");
    ASSERT_FALSE(single.empty());
    EXPECT_EQ(slurp(dir + clustering + "20/tracks.dat"), single) << clustering;
    const nlohmann::json summary = nlohmann::json::parse(slurp(dir + clustering + "20/summary.json"));
    EXPECT_EQ(summary["parameters"]["clustering"], clustering);
    // A range no longer than a window is one graph: no window state.
    EXPECT_FALSE(summary.contains("windows"));
    EXPECT_FALSE(summary["parameters"].contains("window"));
    EXPECT_FALSE(fs::exists(dir + clustering + "20/.motionseg/windows.json"));
  }
}

TEST(Pipeline, CancelLeavesNoFinishedLookingOutputAndARerunContinues) {
  const std::string dir = scratch("cancel");
  SyntheticSequence s = shortSequence();
  s.frames = 5;
  std::vector<std::uint8_t> data;
  for (int t = 0; t < s.frames; ++t) {
    const CTensor<float> f = s.frame(t);
    const std::size_t plane = static_cast<std::size_t>(s.width) * s.height;
    for (std::size_t i = 0; i < plane; ++i)
      for (int c = 0; c < 3; ++c) data.push_back(static_cast<std::uint8_t>(f.data()[i + plane * c]));
  }
  auto source = motionseg::arrayFrameSource(data.data(), s.frames, s.height, s.width);

  std::atomic<bool> cancel{false};
  motionseg::Options options;
  options.outDir = dir + "out";
  options.spacing = 4;
  options.cancel = &cancel;
  std::vector<std::string> seen;
  options.progress = [&](const std::string& stage, int done, int) {
    seen.push_back(stage);
    if (stage == "flow" && done == 2) cancel = true;
  };
  EXPECT_THROW(motionseg::segment(options, source.get()), motionseg::ECancelled);
  EXPECT_TRUE(fs::exists(dir + "out/flow/ForwardFlow001.flo"));
  EXPECT_FALSE(fs::exists(dir + "out/flow/ForwardFlow002.flo"));
  EXPECT_FALSE(fs::exists(dir + "out/tracks.dat"));
  EXPECT_FALSE(fs::exists(dir + "out/summary.json"));
  for (const auto& entry : fs::recursive_directory_iterator(dir + "out"))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();

  // The rerun computes only the two missing pairs.
  cancel = false;
  int flowDone = 0;
  options.progress = [&](const std::string& stage, int done, int total) {
    if (stage == "flow" && done == total) flowDone = total;
  };
  const motionseg::Result result = motionseg::segment(options, source.get());
  EXPECT_EQ(flowDone, 2);
  EXPECT_EQ(result.frames, 5);
  EXPECT_EQ(result.masks.size(), static_cast<std::size_t>(5) * s.width * s.height);
  EXPECT_TRUE(fs::exists(dir + "out/summary.json"));

  // Without an output folder the results stay in memory.
  motionseg::Options memory;
  memory.spacing = 4;
  memory.quiet = true;
  const motionseg::Result inMemory = motionseg::segment(memory, source.get());
  EXPECT_EQ(inMemory.masks, result.masks);
  EXPECT_EQ(inMemory.labels, result.labels);
}

namespace {

int pngBitDepth(const std::string& path) {
  const std::string bytes = slurp(path);
  return bytes.size() > 24 ? static_cast<unsigned char>(bytes[24]) : -1;  // in IHDR
}

}  // namespace

// A run whose labels exceed 254 writes 16-bit masks, label + 1 for every
// label; the same labelling with small labels gives 8-bit masks of the same
// regions. Here the labels of a finished run's track file are raised by 300
// and its masks made anew.
TEST(Pipeline, LabelsAbove254GiveSixteenBitMasksOfTheSameRegions) {
  const std::string dir = scratch("wide_masks");
  const SyntheticSequence s = shortSequence();
  motionseg::Options options;
  options.input = writeVideo(dir, s);
  options.outDir = dir + "out";
  options.spacing = 4;
  options.iterations = 50;
  options.quiet = true;
  const motionseg::Result narrow = motionseg::segment(options);
  const std::string masks = dir + "out/masks/";
  EXPECT_EQ(pngBitDepth(masks + "00000.png"), 8);

  int length = 0;
  std::vector<NTrackFile::Trajectory> tracks;
  ASSERT_TRUE(NTrackFile::read(dir + "out/tracks.dat", length, tracks));
  {
    std::ofstream out(dir + "out/tracks.dat", std::ios::binary | std::ios::trunc);
    out << length << "\n" << tracks.size() << "\n";
    for (const NTrackFile::Trajectory& t : tracks) {
      out << t.label + 300 << " " << t.points.size() << "\n";
      for (const NTrackFile::Point& p : t.points) out << p.x << " " << p.y << " " << p.frame << "\n";
    }
  }
  fs::remove_all(masks);
  const motionseg::Result wide = motionseg::segment(options);
  ASSERT_EQ(wide.masks.size(), narrow.masks.size());
  ASSERT_FALSE(narrow.masks.empty());
  std::size_t mismatches = 0, labelled = 0;
  for (std::size_t i = 0; i < narrow.masks.size(); ++i) {
    labelled += narrow.masks[i] != 0;
    mismatches += wide.masks[i] != (narrow.masks[i] == 0 ? 0 : narrow.masks[i] + 300);
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(labelled, 0u);
  const std::size_t plane = static_cast<std::size_t>(s.width) * s.height;
  for (int f = 0; f < s.frames; ++f) {
    const std::string file = masks + std::string(5 - std::to_string(f).size(), '0') + std::to_string(f) + ".png";
    ASSERT_EQ(pngBitDepth(file), 16) << file;
    CTensor<float> image;
    media::readLabelImage(file, image);
    ASSERT_EQ(image.size(), plane);
    for (std::size_t i = 0; i < plane; ++i)
      ASSERT_EQ(image.data()[i], wide.masks[f * plane + i]) << file << " pixel " << i;
  }
  const nlohmann::json summary = nlohmann::json::parse(slurp(dir + "out/summary.json"));
  double area = 0.0;
  for (const auto& c : summary["clusters"]) {
    EXPECT_GE(c["label"].get<int>(), 300);
    area += c["mean_dense_area"].get<double>();
  }
  EXPECT_GT(area, 0.0);
}
