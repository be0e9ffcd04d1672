#include "motionseg/scale_out_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "motionseg/frame_source.h"
#include "motionseg/pipeline.h"
#include "motionseg/plan.h"

namespace motionseg {

namespace {

namespace fs = std::filesystem;

// The options mean what they mean to a single run, with the same checks.
// Frame selection: what identifies the frames, and so the flow cache.
void addSelectionOptions(CLI::App* command, Options& o) {
  command->add_option("--start", o.start, "First frame to use (counted from 0)")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--frames", o.frames, "Number of frames (default: to the end)")
      ->check(CLI::PositiveNumber);
  command->add_option("--width", o.width,
                      "Scale frames to this width; the height keeps the aspect ratio")
      ->check(CLI::PositiveNumber);
  command->add_flag("-q,--quiet", o.quiet, "No progress on standard error");
}

void addThreadOption(CLI::App* command, Options& o) {
  command->add_option("--threads", o.threads, "Threads (default: OMP_NUM_THREADS or all cores)")
      ->check(CLI::NonNegativeNumber);
}

// The parameters of tracking, clustering and dense labelling.
void addParameterOptions(CLI::App* command, Options& o) {
  command->add_option("--spacing", o.spacing, "Trajectory spacing in pixels")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--nu", o.nu, "Weight of the smoothness term of the clustering")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--regions", o.regions, "Number of clusters (default: chosen automatically)")
      ->check(CLI::PositiveNumber);
  command->add_option("--window", o.window,
                      "Cluster windows of this many frames and link their labels (default 0: "
                      "the whole range as one graph)")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--overlap", o.overlap,
                      "Frames shared by consecutive windows (default: window / 4)")
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--dense,!--no-dense", o.dense, "Dense labels of every pixel (default on)");
  command->add_option("--lambda", o.lambda, "Data weight of the dense solver")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--iterations", o.iterations, "Iterations of the dense solver")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

void addOutputOptions(CLI::App* command, Options& o) {
  command->add_option("-o,--output", o.outDir, "Folder for the results")->required();
  command->add_option("--flow-cache", o.flowCache, "Flow cache folder (default: OUTDIR/flow)");
}

std::pair<int, int> range(const std::string& text, const std::string& what) {
  return parseRange(text, INT_MAX, what);
}

std::string absolute(const std::string& path) {
  std::error_code error;
  const fs::path result = fs::absolute(path, error);
  if (error) throw EFileError(path + ": " + error.message());
  return result.lexically_normal().string();
}

std::string ownProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// Inputs of a list file: one per line; blank lines and "#" comments skipped.
std::vector<std::string> readInputList(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw EFileError(path + ": cannot open the input list");
  std::vector<std::string> inputs;
  std::string line;
  const fs::path base = fs::path(path).parent_path();
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    // Relative entries are relative to the list, so a dataset can move.
    inputs.push_back(fs::path(line).is_absolute() ? line : (base / line).string());
  }
  if (file.bad()) throw EFileError(path + ": cannot read the input list");
  if (inputs.empty()) throw EArgumentError(path + ": the input list names no input");
  return inputs;
}

// Stamps a flow cache with the frames it is for, as the first flow unit of a
// run would, so that flow tasks starting at the same moment never race to
// prepare it. A cache of other frames is emptied when it is the default one
// inside the result folder and refused when the caller named it, as a run
// does.
void prepareFlowCache(const PlanSequence& s, const std::string& fingerprint) {
  const fs::path cache(s.flowCache);
  const fs::path stampFile = cache / "fingerprint.txt";
  const std::string stamp = fingerprint + "\n";
  std::error_code error;
  fs::create_directories(cache, error);
  if (error) throw EFileError(s.flowCache + ": cannot create the flow cache (" + error.message() + ")");
  {
    std::ifstream file(stampFile, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file && content == stamp) return;
  }
  std::vector<fs::path> used;
  if (fs::exists(stampFile)) used.push_back(stampFile);
  for (const auto& entry : fs::directory_iterator(cache, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".flo" &&
        (name.rfind("ForwardFlow", 0) == 0 || name.rfind("BackwardFlow", 0) == 0)) {
      used.push_back(entry.path());
    }
  }
  if (!used.empty()) {
    if (!s.defaultCache) {
      throw EFileError(s.flowCache + ": the flow cache was made from other frames (input, start, "
                       "frames or width differ); remove it or choose another --flow-cache");
    }
    std::cerr << "motionseg: the flow cache " << s.flowCache
              << " was made from other frames; it is emptied\n";
    for (const fs::path& path : used) fs::remove(path, error);
  }
  const fs::path temporary = cache / ("fingerprint.txt.part" + std::to_string(getpid()));
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << stamp;
    file.close();
    if (!file) throw EFileError(temporary.string() + ": cannot write");
  }
  fs::rename(temporary, stampFile, error);
  if (error) throw EFileError(stampFile.string() + ": cannot write (" + error.message() + ")");
}

struct PlanArguments {
  std::vector<std::string> inputs;
  std::string list;
  PlanOptions plan;
};

void runPlan(Options options, const PlanArguments& arguments) {
  std::vector<std::string> inputs = arguments.inputs;
  if (!arguments.list.empty()) {
    const std::vector<std::string> listed = readInputList(arguments.list);
    inputs.insert(inputs.end(), listed.begin(), listed.end());
  }
  if (inputs.empty()) throw EArgumentError("plan: no input (give INPUT... or --list FILE)");
  const std::string outDir = absolute(options.outDir);
  const bool many = inputs.size() > 1;
  const std::vector<std::string> names = sequenceNames(inputs);
  std::vector<PlanSequence> sequences;
  std::vector<std::string> fingerprints;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    PlanSequence s;
    s.input = absolute(inputs[i]);
    std::unique_ptr<CFrameSource> source =
        openFrameSource(s.input, options.start, options.frames, options.width);
    s.frames = source->frameCount();
    s.width = source->width();
    s.height = source->height();
    s.outDir = many ? outDir + "/" + names[i] : outDir;
    checkOverlay(*source, s.outDir);
    s.defaultCache = options.flowCache.empty();
    if (s.defaultCache) {
      s.flowCache = s.outDir + "/flow";
    } else {
      const std::string cache = absolute(options.flowCache);
      s.flowCache = many ? cache + "/" + names[i] : cache;
    }
    fingerprints.push_back(source->fingerprint());
    sequences.push_back(s);
  }
  Plan plan = makePlan(sequences, options, arguments.plan);
  for (std::size_t i = 0; i < sequences.size(); ++i) prepareFlowCache(sequences[i], fingerprints[i]);
  plan.program = ownProgram();
  writePlan(plan, outDir + "/tasks");
  std::cout << "planned " << sequences.size() << (many ? " sequences:" : " sequence:");
  for (const StageTasks& stage : plan.stages) {
    std::cout << " " << stage.tasks.size() << " " << stage.name;
  }
  std::cout << " tasks in " << outDir << "/tasks\n";
}

}  // namespace

void addScaleOutCommands(CLI::App& app, const std::atomic<bool>* cancel) {
  const char* const inputHelp = "Video file, folder of frames or .bmf list";
  // Each subcommand owns its parsed values for the life of the app.
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    auto pairs = std::make_shared<std::string>();
    CLI::App* flow = app.add_subcommand(
        "flow", "Compute the forward and backward flow of frame pairs A ... B-1 into the cache");
    flow->add_option("INPUT", o->input, inputHelp)->required();
    flow->add_option("--pairs", *pairs, "Frame pairs A:B (pair i: frames i and i+1)")->required();
    flow->add_option("--flow-cache", o->flowCache, "Flow cache folder (default: OUTDIR/flow)");
    flow->add_option("-o,--output", o->outDir,
                     "Result folder the flow is for; it keeps the time records (default: the "
                     "flow cache)");
    addSelectionOptions(flow, *o);
    addThreadOption(flow, *o);
    flow->callback([o, pairs] {
      const auto [first, end] = range(*pairs, "--pairs");
      Options options = *o;
      if (options.flowCache.empty() && options.outDir.empty()) {
        throw EArgumentError("flow: give --flow-cache DIR or -o OUTDIR");
      }
      if (options.outDir.empty()) options.outDir = options.flowCache;
      computeFlow(options, first, end);
    });
  }
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    CLI::App* cluster = app.add_subcommand(
        "cluster", "Track and cluster a sequence from its flow cache: tracks.dat and points/");
    cluster->add_option("INPUT", o->input, inputHelp)->required();
    addOutputOptions(cluster, *o);
    addSelectionOptions(cluster, *o);
    addThreadOption(cluster, *o);
    addParameterOptions(cluster, *o);
    cluster->callback([o] { trackAndCluster(*o); });
  }
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    auto frames = std::make_shared<std::string>();
    CLI::App* dense = app.add_subcommand(
        "dense", "Label frames A ... B-1 from the sequence's track file: masks/");
    dense->add_option("INPUT", o->input, inputHelp)->required();
    addOutputOptions(dense, *o);
    dense->add_option("--frame-range", *frames, "Frames A:B (counted from the first used frame)")
        ->required();
    addSelectionOptions(dense, *o);
    addThreadOption(dense, *o);
    addParameterOptions(dense, *o);
    dense->callback([o, frames] {
      const auto [first, end] = range(*frames, "--frame-range");
      densifyFrames(*o, first, end);
    });
  }
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    CLI::App* assembleCommand = app.add_subcommand(
        "assemble", "Write the overlay video and summary.json from the finished parts");
    assembleCommand->add_option("INPUT", o->input, inputHelp)->required();
    addOutputOptions(assembleCommand, *o);
    addSelectionOptions(assembleCommand, *o);
    addThreadOption(assembleCommand, *o);
    addParameterOptions(assembleCommand, *o);
    assembleCommand->callback([o] { assemble(*o); });
  }
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    auto arguments = std::make_shared<PlanArguments>();
    CLI::App* plan = app.add_subcommand(
        "plan",
        "Split runs into tasks for scripts/run-slurm.sh or scripts/run-parallel.sh (written to "
        "OUTDIR/tasks); with many inputs each gets the result folder OUTDIR/<input name>");
    plan->add_option("INPUT", arguments->inputs, "Videos, folders of frames or .bmf lists");
    plan->add_option("--list", arguments->list,
                     "File naming one input per line (relative to the file's folder)");
    plan->add_option("--chunk", arguments->plan.flowChunk, "Frame pairs per flow task")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    plan->add_option("--dense-chunk", arguments->plan.denseChunk, "Frames per dense task")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    plan->add_option("-o,--output", o->outDir, "Folder for the results and the tasks")->required();
    plan->add_option("--flow-cache", o->flowCache,
                     "Flow cache folder (default: OUTDIR/flow; with many inputs one subfolder "
                     "per input)");
    addSelectionOptions(plan, *o);
    addParameterOptions(plan, *o);
    plan->callback([o, arguments] { runPlan(*o, *arguments); });
  }
}

}  // namespace motionseg
