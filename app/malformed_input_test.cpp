// Malformed input to both programs: each case is refused with one line that
// names the problem and a non-zero exit, or (a damaged flow cache) repaired
// without changing the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ProgramResult;
using testsupport::slurp;

// Every program runs with the gtest temporary directory as its working directory. Paths in the
// arguments are made absolute by withRoot.
ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
  return testsupport::runProgram(program, args, ::testing::TempDir());
}

// Three frames of the two-object sequence: enough for labelled trajectories.
constexpr int kWidth = 128, kHeight = 96;
// Three frames match the length "3" used by the trajcluster cases and the 3-frame track files.
SyntheticSequence shortSequence() {
  SyntheticSequence s = twoObjectSequence();
  s.frames = 3;
  return s;
}

// A trajcluster tree (data/seq/ with 3 frames, run.cfg) and a densify tree
// (one frame, a track file, dense.cfg) under one root.
std::string makeTree(const std::string& name) {
  // Each call removes and rebuilds the tree under the same name, so damage done for one case never
  // reaches the next.
  const std::string root = ::testing::TempDir() + "malformed_" + name + "/";
  fs::remove_all(root);
  shortSequence().write(root + "data", "seq");
  std::ofstream(root + "run.cfg") << "s dataDir " << root << "data\ns resultDir " << root
                                  << "res\ns flowDirIn flow\ns trackingDirOut tracking\n"
                                  << "s sparseSegmentationDirOut sparse\n";
  // dataDir points at the sequence folder itself, so "frame000.ppm" names a frame directly. lambda
  // is an f record and maxiter an i record, the types the configuration cases change.
  std::ofstream(root + "dense.cfg") << "s dataDir " << root << "data/seq\ns tracksDir " << root
                                    << "\ns resultDir " << root << "dense\nf lambda 100\n"
                                    << "i maxiter 20\n";
  // The layout can be read from the cases below. First come the frame count (3) and the track
  // count (2). Each track is a "label pointcount" line followed by that many "x y frame" lines.
  // Here track 0 has points in frames 0 and 1, and track 1 one point in frame 0.
  std::ofstream(root + "tracks.dat") << "3\n2\n0 2\n10 10 0\n11 10 1\n1 1\n30 20 0\n";
  return root;
}

// Binary mode writes the bytes unchanged, which matters for the flow and image cases.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The pixel data is sized by the caller and filled with the single byte 0x80, so only the header
// differs between cases.
std::string frameBytes(const std::string& header, std::size_t samples) {
  return header + std::string(samples, '\x80');
}

// The layout is the "PIEH" tag, 32-bit width and height, then 2*width*height floats in host byte
// order, with value(i) giving float i. For 128x96 that is 12 + 2*12288*4 = 98316 bytes.
std::string floBytes(int width, int height, const std::function<float(std::size_t)>& value) {
  std::string bytes = "PIEH";
  const std::int32_t size[2] = {width, height};
  bytes.append(reinterpret_cast<const char*>(size), 8);
  for (std::size_t i = 0; i < 2u * width * height; ++i) {
    const float v = value(i);
    bytes.append(reinterpret_cast<const char*>(&v), 4);
  }
  return bytes;
}

struct Case {
  const char* what;
  const char* program;  // "trajcluster" or "densify"
  std::vector<std::string> args;  // "@" stands for the tree's root
  std::function<void(const std::string& root)> damage;
  const char* message;  // expected in the one line on standard error
};

std::vector<std::string> withRoot(const std::vector<std::string>& args, const std::string& root) {
  std::vector<std::string> result;
  // Only a leading "@" is replaced: with root "/tmp/x/", "@run.cfg" becomes "/tmp/x/run.cfg".
  // Empty arguments pass through unchanged, which the "empty" cases need.
  for (const std::string& a : args) result.push_back(a.empty() || a[0] != '@' ? a : root + a.substr(1));
  return result;
}

const std::string kFrame0 = "data/seq/frame000.ppm";

}  // namespace

TEST(MalformedInput, IsRefusedWithOneLineAndAFailureStatus) {
  const std::vector<std::string> tc = {"@run.cfg", "seq"};
  auto trajcluster = [&](std::vector<std::string> rest) {
    // The config and sequence always come first; rest appends START LENGTH SPACING [NU [REGIONS]].
    std::vector<std::string> args = tc;
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  auto densifyArgs = [](const std::string& frame) {
    // The config, image name, track file and output name stay fixed; FRAME is the argument the
    // cases vary.
    return std::vector<std::string>{"@dense.cfg", "frame000.ppm", "tracks.dat", frame, "out"};
  };
  auto none = [](const std::string&) {};
  auto replaceFrame = [](const std::string& bytes) {
    // Each helper returns a closure that captures its text by value, because the closure is stored
    // in the table and runs after the helper has returned.
    return [bytes](const std::string& root) { writeFile(root + kFrame0, bytes); };
  };
  auto trackFile = [](const std::string& text) {
    return [text](const std::string& root) { writeFile(root + "tracks.dat", text); };
  };
  auto config = [](const std::string& file, const std::string& line) {
    return [file, line](const std::string& root) {
      // ios::app adds one record after the existing ones and keeps the others.
      std::ofstream(root + file, std::ios::app) << line << "\n";
    };
  };

  // Each case names a program, its arguments, a damage step applied to a freshly built tree, and
  // text that must appear on the single error line. The numeric cases cover values that fit an int
  // but exceed the stated range, text such as "abc", "nan" and "inf", empty strings, and trailing
  // characters. They also cover values past 2^32 that truncation to 32 bits would turn into small
  // numbers (4294967297 into 1). The Netpbm cases size the pixel bytes for the header's sample
  // width, so only the header is at fault.
  const std::vector<Case> cases = {
      // Absurd counts.
      {"regions 2^31-1", "trajcluster", trajcluster({"0", "3", "4", "60", "2147483647"}), none,
       "REGIONS must be an integer of at most 255"},
      {"spacing 2^31-1", "trajcluster", trajcluster({"0", "3", "2147483647"}), none,
       "SPACING must be an integer from 1 to 10000"},
      // Devices, FIFOs and folders where files belong.
      {"frame linked to /dev/zero", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) {
         fs::remove(root + kFrame0);
         // The expected message shows the file type is checked through the link, rather than
         // reading an endless stream of zeros.
         fs::create_symlink("/dev/zero", root + kFrame0);
       },
       "frame000.ppm: is not a regular file"},
      {"frame is a FIFO", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) {
         fs::remove(root + kFrame0);
         // Opening a FIFO for reading blocks until a writer appears, so this case can only end if
         // the type is checked before the file is opened.
         ASSERT_EQ(mkfifo((root + kFrame0).c_str(), 0644), 0);
       },
       "frame000.ppm: is not a regular file"},
      {"frame is a folder", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) {
         fs::remove(root + kFrame0);
         // A folder under the frame's name must give its own message, "is a directory".
         fs::create_directory(root + kFrame0);
       },
       "frame000.ppm: is a directory"},
      {"densify image linked to /dev/zero", "densify", densifyArgs("0"),
       [](const std::string& root) {
         fs::remove(root + kFrame0);
         fs::create_symlink("/dev/zero", root + kFrame0);
       },
       "frame000.ppm: is not a regular file"},
      {"track file is a FIFO", "densify", densifyArgs("0"),
       [](const std::string& root) {
         fs::remove(root + "tracks.dat");
         // The FIFO check is repeated for densify's track file, which has its own reader and
         // message.
         ASSERT_EQ(mkfifo((root + "tracks.dat").c_str(), 0644), 0);
       },
       "tracks.dat: the track file is not a regular file"},
      {"track file missing", "densify", densifyArgs("0"),
       [](const std::string& root) { fs::remove(root + "tracks.dat"); },
       "File not found: "},
      // Configuration values of the wrong type or range.
      {"maxiter as a float", "densify", densifyArgs("0"), config("dense.cfg", "f maxiter 3.5"),
       "maxiter must be an integer record (i) from 0 to 1000000"},
      {"negative maxiter", "densify", densifyArgs("0"), config("dense.cfg", "i maxiter -1"),
       "maxiter must be an integer record (i)"},
      {"lambda as an integer", "densify", densifyArgs("0"), config("dense.cfg", "i lambda 3"),
       "lambda must be a float record (f)"},
      // Outputs that cannot be written.
      {"result directory is a file", "densify", densifyArgs("0"),
       [](const std::string& root) { writeFile(root + "dense", "x"); },
       "the result directory " },
      {"result directory below /dev/null", "densify", densifyArgs("0"),
       config("dense.cfg", "s resultDir /dev/null"), "the result directory /dev/null/out/"},
      {"flow folder is a file", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) { writeFile(root + "data/seq/flow", "x"); },
       "Error: cannot create the directory "},
      {"result folder is a file", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) { writeFile(root + "res", "x"); },
       "Error: cannot create the directory "},
      {"flow file cannot be written", "trajcluster", trajcluster({"0", "3", "4"}),
       [](const std::string& root) {
         // A folder in the way of the first flow file's name.
         fs::create_directories(root + "data/seq/flow/ForwardFlow000.flo");
       },
       "Could not write file "},
      // Numbers that are not whole numbers in range.
      {"start abc", "trajcluster", trajcluster({"abc", "3", "4"}), none,
       "START must be an integer from 0 to 2147483647, not 'abc'"},
      {"start empty", "trajcluster", trajcluster({"", "3", "4"}), none, "START must be"},
      {"start negative", "trajcluster", trajcluster({"-1", "3", "4"}), none, "START must be"},
      {"start wraps past 2^32", "trajcluster", trajcluster({"4294967297", "3", "4"}), none,
       "START must be"},
      {"start with trailing text", "trajcluster", trajcluster({"0x", "3", "4"}), none,
       "START must be"},
      {"length nan", "trajcluster", trajcluster({"0", "nan", "4"}), none, "LENGTH must be"},
      {"length zero", "trajcluster", trajcluster({"0", "0", "4"}), none, "LENGTH must be"},
      {"nu nan", "trajcluster", trajcluster({"0", "3", "4", "nan"}), none,
       "NU must be a number from 0 to 1000000, not 'nan'"},
      {"nu inf", "trajcluster", trajcluster({"0", "3", "4", "inf"}), none, "NU must be"},
      {"nu negative", "trajcluster", trajcluster({"0", "3", "4", "-5"}), none, "NU must be"},
      {"nu empty", "trajcluster", trajcluster({"0", "3", "4", ""}), none, "NU must be"},
      {"regions abc", "trajcluster", trajcluster({"0", "3", "4", "60", "abc"}), none,
       "REGIONS must be"},
      {"regions wraps past 2^32", "trajcluster", trajcluster({"0", "3", "4", "60", "4294967299"}),
       none, "REGIONS must be"},
      {"densify frame abc", "densify", densifyArgs("abc"), none,
       "FRAME must be an integer from -2147483648 to 2147483647"},
      {"densify frame empty", "densify", densifyArgs(""), none, "FRAME must be"},
      {"densify frame wraps past 2^32", "densify", densifyArgs("4294967297"), none,
       "FRAME must be"},
      // Netpbm headers the 8-bit reader cannot honour.
      {"maxval 0", "trajcluster", trajcluster({"0", "3", "4"}),
       replaceFrame(frameBytes("P6\n128 96\n0\n", kWidth * kHeight * 3)), "image maxval is 0"},
      {"maxval -1", "trajcluster", trajcluster({"0", "3", "4"}),
       replaceFrame(frameBytes("P6\n128 96\n-1\n", kWidth * kHeight * 3)),
       "malformed image header: no maxval"},
      {"maxval 256", "trajcluster", trajcluster({"0", "3", "4"}),
       replaceFrame(frameBytes("P6\n128 96\n256\n", kWidth * kHeight * 6)),
       "16-bit samples (maxval 256) are not supported"},
      {"maxval 65535", "trajcluster", trajcluster({"0", "3", "4"}),
       replaceFrame(frameBytes("P6\n128 96\n65535\n", kWidth * kHeight * 6)),
       "16-bit samples (maxval 65535) are not supported"},
      {"extra token before maxval", "trajcluster", trajcluster({"0", "3", "4"}),
       replaceFrame(frameBytes("P6\n128 96\n7 255\n", kWidth * kHeight * 3)),
       "malformed image header: text after maxval"},
      // Track files with values no writer produces.
      {"negative track count", "densify", densifyArgs("0"), trackFile("3\n-2\n"),
       "tracks.dat: negative number of tracks -2"},
      {"negative frame number", "densify", densifyArgs("0"),
       trackFile("3\n1\n0 2\n10 10 0\n11 10 -1\n"), "tracks.dat: point in frame -1 of a 3-frame file"},
      {"INT_MIN label", "densify", densifyArgs("0"),
       trackFile("3\n1\n-2147483648 1\n10 10 0\n"), "tracks.dat: negative track label -2147483648"},
      {"x = 1e30", "densify", densifyArgs("0"), trackFile("3\n1\n0 1\n1e30 10 0\n"),
       "tracks.dat: point coordinate beyond 1000000"},
      {"track without points", "densify", densifyArgs("0"), trackFile("3\n1\n0 -4\n"),
       "tracks.dat: track with -4 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree per case; the damage step runs after the build and before the program.
    const std::string root = makeTree("table");
    c.damage(root);
    const ProgramResult r = run(c.program, withRoot(c.args, root));
    EXPECT_NE(r.status, 0);
    // A status of 1000 or more is taken here as death by a signal, which would also be non-zero
    // and must not pass.
    EXPECT_LT(r.status, 1000) << "ended by a signal";
    // Exactly one line on standard error, and it names the problem.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The same input is accepted when it is sound: the table above does not
// fail for a reason of its own.
TEST(MalformedInput, SoundInputOfTheTableRuns) {
  const std::string root = makeTree("sound");
  // 255 is the largest REGIONS the range allows, so the value in the range cases is refused only
  // for being too large.
  ProgramResult r = run("trajcluster", {root + "run.cfg", "seq", "0", "3", "4", "60", "255"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run("densify", {root + "dense.cfg", "frame000.ppm", "tracks.dat", "0", "out"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // densify writes under resultDir/outputname, with "_dense" added to the frame's base name.
  EXPECT_TRUE(fs::exists(root + "dense/out/frame000_dense.ppm"));
  // A 15-level picture is 8-bit Netpbm too.
  writeFile(root + kFrame0, frameBytes("P6\n128 96\n15\n", kWidth * kHeight * 3));
  r = run("trajcluster", {root + "run.cfg", "seq", "0", "3", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A cached flow field of the right size holding values no flow can have is
// computed anew, with a status line, and the run's result is unchanged.
TEST(MalformedInput, DamagedFlowCacheIsComputedAnew) {
  const std::string clean = makeTree("flow_clean");
  // The reference run on an undamaged tree supplies the expected tracks and a clean flow cache.
  ASSERT_EQ(run("trajcluster", {clean + "run.cfg", "seq", "0", "3", "4"}).status, 0);
  // The run directory name comes from spacing 4, length 3 (equal to the frame count, hence "all")
  // and the default NU of 60.
  const std::string runDir = "res/Lanterna4_all_0000060.00/seq/";
  const std::string tracks = slurp(clean + runDir + "Tracks3.dat");
  // More than ten bytes means the reference holds actual trajectories, not just a header.
  ASSERT_GT(tracks.size(), 10u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<const char*, std::function<float(std::size_t)>>> fields = {
      {"NaN", [nan](std::size_t) { return nan; }},
      {"+Inf", [inf](std::size_t i) { return i == 7 ? inf : 0.0f; }},
      {"-Inf", [inf](std::size_t i) { return i == 0 ? -inf : 0.0f; }},
      {"1e30", [](std::size_t i) { return i == 100 ? 1e30f : 0.5f; }},
      {"beyond ten frame sizes", [](std::size_t i) { return i == 3 ? 1281.0f : 0.0f; }},
      {"random bytes", [](std::size_t i) {
         // A different 32-bit pattern per index is reinterpreted as a float, so the field holds
         // arbitrary bytes rather than chosen values.
         std::uint32_t bits = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
         float v;
         std::memcpy(&v, &bits, 4);
         return v;
       }},
  };
  for (const auto& [what, value] : fields) {
    SCOPED_TRACE(what);
    const std::string root = makeTree("flow_damaged");
    // The clean cache is copied first, so ForwardFlow001 is the only damaged entry.
    fs::copy(clean + "data/seq/flow", root + "data/seq/flow");
    // The header gives the right size, so the size check passes and only the values themselves can
    // reveal the damage.
    writeFile(root + "data/seq/flow/ForwardFlow001.flo", floBytes(kWidth, kHeight, value));
    const ProgramResult r = run("trajcluster", {root + "run.cfg", "seq", "0", "3", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(root + runDir + "Tracks3.dat"), tracks);
    const std::string status = slurp(root + runDir + "Status3.txt");
    // The status line names both the forward and the backward file of the pair.
    EXPECT_NE(status.find("ForwardFlow001.flo and " + root +
                          "data/seq/flow/BackwardFlow001.flo hold non-finite or implausible "
                          "values; the flow is computed anew."),
              std::string::npos)
        << status;
    // The repaired cache entry is the clean one.
    EXPECT_EQ(slurp(root + "data/seq/flow/ForwardFlow001.flo"),
              slurp(clean + "data/seq/flow/ForwardFlow001.flo"));
  }
}

namespace {

// Every regular file below dir (relative path -> contents), leaving out the
// logs, whose timings differ from run to run.
std::map<std::string, std::string> outputs(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // rfind(prefix, 0) == 0 tests for a name that starts with the prefix.
    if (name.rfind("Status", 0) == 0 || name.rfind("ComputationTime", 0) == 0) continue;
    // run.cfg holds its own root path, so it differs between any two trees.
    if (name == "run.cfg") continue;  // names its own tree
    files[fs::relative(entry.path(), dir).string()] = slurp(entry.path().string());
  }
  return files;
}

}  // namespace

// A run killed while it writes its flow files, then run again, ends with the
// same files as an uninterrupted run: no flow file is left half written
// under its final name.
TEST(Trajcluster, KilledWhileWritingFlowRerunsToTheSameOutputs) {
  SyntheticSequence sequence = twoObjectSequence();
  sequence.frames = 5;
  auto tree = [&](const std::string& name) {
    const std::string root = ::testing::TempDir() + "kill_" + name + "/";
    fs::remove_all(root);
    sequence.write(root + "data", "seq");
    std::ofstream(root + "run.cfg") << "s dataDir " << root << "data\ns resultDir " << root
                                    << "res\ns flowDirIn flow\ns trackingDirOut tracking\n"
                                    << "s sparseSegmentationDirOut sparse\n";
    return root;
  };
  const std::string clean = tree("clean");
  // The uninterrupted run gives the reference outputs the rerun must match.
  ASSERT_EQ(run("trajcluster", {clean + "run.cfg", "seq", "0", "5", "4"}).status, 0);
  const std::map<std::string, std::string> expected = outputs(clean);

  // Killed when the third flow file is written but not yet renamed, by the
  // writer's test switch (see core/atomic_file.h), set for the child only.
  const std::string root = tree("killed");
  const std::string flowDir = root + "data/seq/flow/";
  const char* bin = std::getenv("MOTIONSEG_BIN");
  // MOTIONSEG_BIN picks the binary folder. Without it, "bin" is taken relative to the test's
  // working directory.
  const std::string program = std::string(bin ? bin : "bin") + "/trajcluster";
  std::vector<std::string> args = {program, root + "run.cfg", "seq", "0", "5", "4"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The switch names ForwardFlow001.flo, the third flow file written after ForwardFlow000 and
  // BackwardFlow000.
  std::string killSwitch = "MOTIONSEG_TEST_KILL_BEFORE=ForwardFlow001.flo";
  std::vector<char*> env;
  // The child gets a copy of this process's environment plus the switch, so the test process
  // itself never carries it.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(killSwitch.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child's standard output and error go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must end by SIGKILL; a normal exit means the switch never fired.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run was not killed";
  // The kill came before tracking, so no track file exists yet.
  EXPECT_FALSE(fs::exists(root + "res/Lanterna4_all_0000060.00/seq/Tracks5.dat"));
  // The file being written exists only under its temporary name; the two
  // before it are whole under their final names.
  // Temporaries are "<name>.part-<host>-<pid>-<n>".
  const std::string killedTag = "-" + std::to_string(pid) + "-";
  std::set<std::string> names;
  std::string temporary;
  for (const auto& entry : fs::directory_iterator(flowDir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ForwardFlow001.flo.part-", 0) == 0 && name.find(killedTag) != std::string::npos)
      temporary = name;
    else
      names.insert(name);
  }
  // The set holds only the two finished files, which also shows ForwardFlow001.flo does not exist
  // under its final name.
  EXPECT_EQ(names, (std::set<std::string>{"ForwardFlow000.flo", "BackwardFlow000.flo"}));
  EXPECT_FALSE(temporary.empty()) << "no temporary of the killed run";
  for (const char* name : {"ForwardFlow000.flo", "BackwardFlow000.flo"}) {
    // Files renamed before the kill equal the reference byte for byte.
    EXPECT_EQ(slurp(flowDir + name), expected.at(std::string("data/seq/flow/") + name)) << name;
  }

  const ProgramResult rerun = run("trajcluster", {root + "run.cfg", "seq", "0", "5", "4"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  std::map<std::string, std::string> got = outputs(root);
  // The killed run's temporary carries its process id; nothing else differs.
  for (auto it = got.begin(); it != got.end();) {
    if (it->first.find(".part-") != std::string::npos &&
        it->first.find(killedTag, it->first.find(".part-")) != std::string::npos)
      it = got.erase(it);
    else
      ++it;
  }
  // Equal counts plus a match for each expected name rule out extra files left by the rerun.
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_TRUE(got[name] == bytes) << name;
  }
}
