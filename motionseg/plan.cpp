/*
 * Turns a set of sequences and pipeline options into per-stage lists of motionseg command lines,
 * estimates each stage's CPU, memory and time request, and stores or loads those lists as
 * tab-separated text files. makePlan walks each sequence once. It cuts flow pairs and dense frames
 * into chunks with chunkRanges, and chooses either one cluster task or a track, per-window and
 * link set. Each task is a shared head (input, result folder, optional cache) plus the arguments
 * optionArguments derives from the options. Each task's taskResources estimate is folded into its
 * stage by taking the maximum. writePlan and readPlan share the header text and the stageNames()
 * order, so a plan read back has its stages in the positions makePlan filled.
 */
#include "motionseg/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>

#include "core/atomic_file.h"
#include "motionseg/options.h"
#include "motionseg/preset.h"
#include "motionseg/run_state.h"
#include "motionseg/windows.h"

namespace motionseg {

namespace {

const char* const kHeader = "# motionseg tasks 1";

// %.9g switches between fixed and exponent form as needed; 0.1f prints as 0.100000001, which
// strtof reads back as the same float.
std::string formatFloat(float value) {
  // Nine significant digits bring back exactly the same float.
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(value));
  return text;
}

// Megabytes of a task: a fixed part plus bytes per pixel of a frame, with a
// margin for allocator slack and other inputs.
long long memoryMB(double fixedMB, double bytes) {
  // Bytes become MiB before the 1.5 margin, then the result is rounded up. For flow at 640x480,
  // 700 B x 307200 px is 205.1 MiB; adding 60 gives 265.1, and times 1.5 gives 397.6, so 398.
  return static_cast<long long>(std::ceil(1.5 * (fixedMB + bytes / (1024.0 * 1024.0))));
}

// Six times the estimated seconds, in whole minutes, on top of ten: 73.7 s gives 10 + ceil(7.37) =
// 18, and an estimate of zero still gives 10.
int minutesFor(double seconds) {
  // Generous: shared or slower nodes must not hit the limit.
  return 10 + static_cast<int>(std::ceil(6.0 * seconds / 60.0));
}

}  // namespace

// makePlan takes stages by position in this list and readPlan opens one file per name in this
// order, so reordering or inserting a name shifts every index used there and in the tests.
const std::vector<std::string>& stageNames() {
  static const std::vector<std::string> names{"flow",  "cluster", "track",   "window",
                                              "link",  "dense",   "assemble"};
  return names;
}

std::vector<std::pair<int, int>> chunkRanges(int count, int chunk) {
  // A chunk below 1 would never move first forward, so it is refused before any range is built; a
  // count of 0 or less simply yields no ranges.
  if (chunk < 1) throw EArgumentError("chunk size must be at least 1, not " + std::to_string(chunk));
  std::vector<std::pair<int, int>> ranges;
  for (int first = 0; first < count; first += chunk) {
    // The end is first plus at most what remains, so it stays within count even for a chunk of
    // INT_MAX; 10 items by 3 give 0:3, 3:6, 6:9, 9:10.
    ranges.emplace_back(first, std::min(count, first + std::min(chunk, count - first)));
  }
  return ranges;
}

std::pair<int, int> parseRange(const std::string& text, int limit, const std::string& what) {
  const std::size_t colon = text.find(':');
  auto number = [&](const std::string& s, int& out) {
    // Digits only, at most nine, so signs, blanks and a second colon are refused and std::stoi
    // cannot overflow an int.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out = std::stoi(s);
    return true;
  };
  int first = 0, end = 0;
  // Only the first colon splits: "1:2:3" leaves "2:3" as the end, which fails the digit test.
  if (colon == std::string::npos || !number(text.substr(0, colon), first) ||
      !number(text.substr(colon + 1), end)) {
    throw EArgumentError(what + ": expected A:B, got \"" + text + "\"");
  }
  // Digits already rule out negatives, so this checks emptiness and the upper bound; an end equal
  // to limit is allowed, as in 8:9 with limit 9.
  if (first >= end || end > limit) {
    throw EArgumentError(what + ": " + text + " is not a non-empty range within 0:" +
                         std::to_string(limit));
  }
  return {first, end};
}

Resources taskResources(const std::string& stage, const PlanSequence& sequence,
                        const Options& options, int units) {
  // Measured on 640x480 frames, one thread: a frame pair's forward and
  // backward flow peaks at about 215 MB and takes about 7 s.
  const double pixels = static_cast<double>(sequence.width) * sequence.height;
  const double frames = sequence.frames;
  // Clamped to 1 so a spacing of 0 or less cannot divide by zero in the seed count below.
  const double spacing = std::max(1, options.spacing);
  Resources r;
  if (stage == "flow") {
    r.memoryMB = memoryMB(60.0, 700.0 * pixels);
    // 2.4e-5 s per pixel per pair gives 7.4 s for a 640x480 pair, the measured time; ten such
    // pairs ask for 18 minutes.
    r.minutes = minutesFor(units * 2.4e-5 * pixels);
  } else if (stage == "cluster" || stage == "track" || stage == "window" || stage == "link") {
    // Measured at 640x480, spacing 8: 161 MB peak for 20 frames, 255 MB
    // for 100; the trajectories' points grow with seeds times frames. A
    // window's clustering holds the trajectories of the whole range and
    // clusters those of its `units` frames.
    const double seeds = pixels / (spacing * spacing);
    // Only window tasks scale their time with units; cluster, track and link time the whole range
    // whatever units is, and memory uses all frames for all four.
    const double clustered = stage == "window" ? units : frames;
    r.cpus = stage == "track" ? 1 : 2;
    // At 640x480, spacing 8 and 100 frames there are 4800 seeds. Pixel data of 36.9 MB plus 120 MB
    // of points is 149.6 MiB; adding 100 and multiplying by 1.5 gives 375.
    r.memoryMB = memoryMB(100.0, 120.0 * pixels + 250.0 * seeds * frames);
    r.minutes = minutesFor(clustered * pixels * 1e-6);
  } else if (stage == "dense") {
    // The solver keeps a few float fields per label and pixel. Measured at
    // 640x480: 25 frames peak at 162 MB and take 25 s.
    const double labels = !options.dense ? 0 : options.regions >= 2 ? options.regions : 16;
    // With 16 labels each pixel costs 360 bytes: at 640x480 that is 105.5 MiB, so (60 + 105.5) x
    // 1.5 gives 249.
    r.memoryMB = memoryMB(60.0, pixels * (40.0 + 20.0 * labels));
    // With dense off the label count is 0, so the time is the bare ten minutes of minutesFor.
    r.minutes = minutesFor(units * pixels * 1e-9 * denseIterations(options) * labels);
  } else if (stage == "assemble") {
    // Memory and time both cover the whole sequence; units is not used here.
    r.memoryMB = memoryMB(100.0, 64.0 * pixels);
    r.minutes = minutesFor(frames * pixels * 2e-7);
  } else {
    throw EArgumentError("unknown stage \"" + stage + "\"");
  }
  return r;
}

std::vector<std::string> optionArguments(const Options& options, bool selectionOnly) {
  // A default-constructed Options is the reference for what counts as not given; being static, it
  // is built once.
  static const Options defaults;
  std::vector<std::string> args;
  for (const OptionSpec& entry : optionTable()) {
    // Selection options go to every task, parameter options only when selectionOnly is false, and
    // options of any other group are never passed on.
    if (entry.group != OptionGroup::kSelection &&
        (selectionOnly || entry.group != OptionGroup::kParameter))
      continue;
    std::visit(
        [&](auto member) {
          // member points to an Options field, so the lambda is instantiated per field type and
          // the branches below are chosen at compile time.
          const auto& value = options.*member;
          using T = std::decay_t<decltype(value)>;
          // Only entries with a non-null unset are dropped at their default; others are always
          // written, which is why --spacing appears even for default options.
          if (entry.unset != nullptr && value == defaults.*member) return;
          const std::string flag = std::string("--") + entry.name;
          if constexpr (std::is_same_v<T, bool>) {
            // Booleans never take a value: true becomes --name and false --no-name.
            args.push_back(value ? flag : "--no-" + std::string(entry.name));
            return;
          } else {
            args.push_back(flag);
            if constexpr (std::is_same_v<T, float>) {
              args.push_back(formatFloat(value));
            } else if constexpr (std::is_same_v<T, int>) {
              args.push_back(std::to_string(value));
            } else {
              // Any other field type is pushed as it stands, so it must convert to std::string.
              args.push_back(value);
            }
          }
        },
        entry.member);
  }
  // --quiet is added outside the table in both modes, so flow tasks stay quiet too.
  if (options.quiet) args.push_back("--quiet");
  return args;
}

std::vector<std::string> sequenceNames(const std::vector<std::string>& inputs) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const std::string& input : inputs) {
    std::filesystem::path path(input);
    // A trailing slash leaves an empty filename, so the parent names the folder: "/data/frames/"
    // gives "frames".
    if (!path.has_filename()) path = path.parent_path();  // "frames/"
    // An extension is dropped unless the path is an existing directory; this looks at the disk, so
    // a folder named like "x.d" keeps its full name.
    std::string base = path.has_extension() && !std::filesystem::is_directory(path)
                           ? path.stem().string()
                           : path.filename().string();
    // Paths such as "/" yield no usable name and get the fixed name "sequence".
    if (base.empty() || base == "." || base == "..") base = "sequence";
    std::string name = base;
    // Candidates are checked against every name taken so far, so a second "a" becomes "a-2", and a
    // later input really called "a-2" becomes "a-2-2".
    for (int n = 2; used.count(name); ++n) name = base + "-" + std::to_string(n);
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

Plan makePlan(const std::vector<PlanSequence>& sequences, const Options& options,
              const PlanOptions& planOptions) {
  Plan plan;
  for (const std::string& name : stageNames()) {
    plan.stages.push_back(StageTasks{name, Resources{}, {}});
  }
  // These references stay valid only because all seven stages are pushed before they are taken and
  // none after; their positions follow stageNames().
  StageTasks& flow = plan.stages[0];
  StageTasks& cluster = plan.stages[1];
  StageTasks& track = plan.stages[2];
  StageTasks& window = plan.stages[3];
  StageTasks& link = plan.stages[4];
  StageTasks& dense = plan.stages[5];
  StageTasks& assemble = plan.stages[6];
  // A stage has one request for all its tasks, so each field keeps the largest value any task of
  // any sequence needs; cpus starts at 1 from Resources.
  auto request = [&](StageTasks& stage, const PlanSequence& s, int units) {
    const Resources r = taskResources(stage.name, s, options, units);
    stage.resources.cpus = std::max(stage.resources.cpus, r.cpus);
    stage.resources.memoryMB = std::max(stage.resources.memoryMB, r.memoryMB);
    stage.resources.minutes = std::max(stage.resources.minutes, r.minutes);
  };
  // Flow tasks get only the selection arguments; every later stage gets all, so all later units
  // see the same frames and parameters.
  const std::vector<std::string> selection = optionArguments(options, true);
  const std::vector<std::string> all = optionArguments(options, false);
  for (const PlanSequence& s : sequences) {
    // With fewer than two frames there is no pair for flow, so the whole plan is refused.
    if (s.frames < 2) {
      throw EArgumentError(s.input + ": needs at least 2 frames, has " + std::to_string(s.frames));
    }
    // Every unit gets the result folder: it keeps the units' time records
    // for the summary. The cache is named only where a run would name it.
    std::vector<std::string> common{s.input, "-o", s.outDir};
    if (!s.defaultCache) {
      common.push_back("--flow-cache");
      common.push_back(s.flowCache);
    }
    // Tasks cover the frames-1 pairs; with flowChunk 10 and 25 frames they are 0:10, 10:20 and
    // 20:24.
    for (const auto& [first, end] : chunkRanges(s.frames - 1, planOptions.flowChunk)) {
      std::vector<std::string> task{"flow"};
      task.insert(task.end(), common.begin(), common.end());
      task.push_back("--pairs");
      task.push_back(std::to_string(first) + ":" + std::to_string(end));
      task.insert(task.end(), selection.begin(), selection.end());
      flow.tasks.push_back(task);
      request(flow, s, end - first);
    }
    std::vector<std::string> task;
    // A positive activeWindow takes the windowed path; otherwise one cluster task covers the
    // range.
    if (activeWindow(options, s.frames) > 0) {
      // Windows are clustered apart, on the trajectories of the whole range.
      task = {"track"};
      task.insert(task.end(), common.begin(), common.end());
      task.insert(task.end(), all.begin(), all.end());
      track.tasks.push_back(task);
      request(track, s, s.frames);
      const std::vector<WindowRange> windows =
          windowRanges(s.frames, options.window, windowOverlap(options));
      for (std::size_t w = 0; w < windows.size(); ++w) {
        // Each window task is identified only by its position in this list, passed as --index,
        // together with the same options.
        task = {"window"};
        task.insert(task.end(), common.begin(), common.end());
        task.push_back("--index");
        task.push_back(std::to_string(w));
        task.insert(task.end(), all.begin(), all.end());
        window.tasks.push_back(task);
        // A window asks for the time of its own frames; its memory still counts the whole range.
        request(window, s, windows[w].end - windows[w].first);
      }
      task = {"link"};
      task.insert(task.end(), common.begin(), common.end());
      task.insert(task.end(), all.begin(), all.end());
      link.tasks.push_back(task);
      request(link, s, s.frames);
    } else {
      task = {"cluster"};
      task.insert(task.end(), common.begin(), common.end());
      task.insert(task.end(), all.begin(), all.end());
      cluster.tasks.push_back(task);
      request(cluster, s, s.frames);
    }
    // Without dense labels these tasks still write the masks of the points.
    for (const auto& [first, end] : chunkRanges(s.frames, planOptions.denseChunk)) {
      task = {"dense"};
      task.insert(task.end(), common.begin(), common.end());
      task.push_back("--frame-range");
      task.push_back(std::to_string(first) + ":" + std::to_string(end));
      task.insert(task.end(), all.begin(), all.end());
      dense.tasks.push_back(task);
      request(dense, s, end - first);
    }
    task = {"assemble"};
    task.insert(task.end(), common.begin(), common.end());
    task.insert(task.end(), all.begin(), all.end());
    assemble.tasks.push_back(task);
    request(assemble, s, s.frames);
  }
  return plan;
}

void writePlan(const Plan& plan, const std::string& dir) {
  std::error_code error;
  // The error_code form reports failure through error instead of throwing; an existing folder is
  // not an error.
  std::filesystem::create_directories(dir, error);
  if (error) throw EFileError(dir + ": cannot create the folder (" + error.message() + ")");
  for (const StageTasks& stage : plan.stages) {
    std::ostringstream text;
    text << kHeader << "\n# stage " << stage.name << "\n# cpus " << stage.resources.cpus
         << "\n# memory-mb " << stage.resources.memoryMB << "\n# minutes "
         << stage.resources.minutes << "\n";
    if (!plan.program.empty()) {
      // The program is one header line, so a line break in it could not be read back; the check
      // runs per stage, before that stage's file is written.
      if (plan.program.find_first_of("\n\r") != std::string::npos) {
        throw EArgumentError(plan.program + ": line breaks cannot be planned");
      }
      text << "# program " << plan.program << "\n";
    }
    for (const std::vector<std::string>& task : stage.tasks) {
      for (std::size_t i = 0; i < task.size(); ++i) {
        // Tabs separate fields and line breaks end tasks, so either would split an argument when
        // read back.
        if (task[i].find_first_of("\t\n\r") != std::string::npos) {
          throw EArgumentError("\"" + task[i] + "\": tabs and line breaks cannot be planned");
        }
        // readPlan refuses empty fields, so an empty argument is refused here rather than written.
        if (task[i].empty()) throw EArgumentError("an empty argument cannot be planned");
        text << (i ? "\t" : "") << task[i];
      }
      text << "\n";
    }
    // Each stage file is written on its own, so a refusal in a later stage leaves the earlier
    // stages' files in place.
    utility::writeFileAtomic(dir + "/" + stage.name + ".tasks", text.str());
  }
}

Plan readPlan(const std::string& dir) {
  Plan plan;
  for (const std::string& name : stageNames()) {
    const std::string path = dir + "/" + name + ".tasks";
    // Binary mode keeps a carriage return on each line, so a list with CRLF endings fails the
    // exact header match.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EFileError(path + ": cannot open");
    StageTasks stage{name, Resources{}, {}};
    std::string line;
    int lineNumber = 0;
    bool seenStage = false;
    // Builds the error without throwing it, so every message names the file and the current line.
    auto bad = [&](const std::string& problem) {
      return EFileError(path + ": line " + std::to_string(lineNumber) + ": " + problem);
    };
    while (std::getline(file, line)) {
      ++lineNumber;
      // An empty file never enters the loop and is caught after it.
      if (lineNumber == 1) {
        if (line != kHeader) throw bad("not a motionseg task list");
        continue;
      }
      // A blank line would otherwise be read as a task with one empty argument.
      if (line.empty()) throw bad("empty line");
      if (line[0] == '#') {
        std::istringstream fields(line.substr(1));
        std::string key;
        long long value = 0;
        if (!(fields >> key)) throw bad("empty header");
        if (key == "stage") {
          std::string stageName;
          // The stage header must name the file's own stage; a file without one is refused after
          // reading.
          if (!(fields >> stageName) || stageName != name) throw bad("expected stage " + name);
          seenStage = true;
          continue;
        }
        if (key == "program") {
          // The rest of the line: a path may hold blanks.
          const std::string prefix = "# program ";
          // The exact prefix with one blank is required and the rest must be non-empty; "# program
          // " alone is refused.
          if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size()) {
            throw bad("bad program header");
          }
          // Each file may set the program; the last file read that names one decides it.
          plan.program = line.substr(prefix.size());
          continue;
        }
        // Any other key, known or not, must carry a whole number from 0 to 2^40, so an unknown
        // header with a text value is refused; words after the number are ignored.
        if (!(fields >> value) || value < 0 || value > (1LL << 40)) throw bad("bad value of " + key);
        if (key == "cpus") {
          // A repeated header overrides the earlier one.
          if (value < 1 || value > 100000) throw bad("bad value of cpus");
          stage.resources.cpus = static_cast<int>(value);
        } else if (key == "memory-mb") {
          stage.resources.memoryMB = value;
        } else if (key == "minutes") {
          // Capped so the value fits the int field.
          if (value > 100000000) throw bad("bad value of minutes");
          stage.resources.minutes = static_cast<int>(value);
        }
        // Unknown headers are for other readers.
        continue;
      }
      std::vector<std::string> task;
      std::size_t begin = 0;
      // Splits on every tab; a leading, trailing or doubled tab makes an empty field, which is
      // refused.
      while (true) {
        const std::size_t tab = line.find('\t', begin);
        // For the last field the length is npos, so substr takes the rest of the line.
        task.push_back(line.substr(begin, tab == std::string::npos ? tab : tab - begin));
        if (task.back().empty()) throw bad("empty argument");
        if (tab == std::string::npos) break;
        begin = tab + 1;
      }
      // The first field is the stage name, so a task placed in another stage's list is caught.
      if (task[0] != name) throw bad("task of stage \"" + task[0] + "\" in the " + name + " list");
      stage.tasks.push_back(task);
    }
    if (lineNumber == 0) throw EFileError(path + ": empty file");
    if (!seenStage) throw EFileError(path + ": no stage header");
    // Stages are appended in stageNames() order, matching the positions makePlan uses.
    plan.stages.push_back(stage);
  }
  return plan;
}

}  // namespace motionseg
