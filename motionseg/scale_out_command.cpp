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

#include "motionseg/pipeline.h"
#include "motionseg/plan.h"

namespace motionseg {

namespace {

namespace fs = std::filesystem;

// Frame selection: what identifies the frames, and so the flow cache.
void addSelectionOptions(CLI::App* command, Options& o) {
  command->add_option("--start", o.start, "index of the first frame")->capture_default_str();
  command->add_option("--frames", o.frames, "number of frames (-1: all)")->capture_default_str();
  command->add_option("--width", o.width, "scale frames to this width (0: keep)")
      ->capture_default_str();
  command->add_flag("--quiet", o.quiet, "no progress on standard error");
}

void addThreadOption(CLI::App* command, Options& o) {
  command->add_option("--threads", o.threads, "threads (0: all cores)")->capture_default_str();
}

// The parameters of tracking, clustering and dense labelling.
void addParameterOptions(CLI::App* command, Options& o) {
  command->add_option("--spacing", o.spacing, "distance of seeded trajectories in pixels")
      ->capture_default_str();
  command->add_option("--nu", o.nu, "clustering parameter; larger gives fewer clusters")
      ->capture_default_str();
  command->add_option("--regions", o.regions, "number of regions (below 2: automatic)")
      ->capture_default_str();
  command->add_flag("--dense,!--no-dense", o.dense, "dense labels (default on)");
  command->add_option("--lambda", o.lambda, "dense solver: weight of the trajectory labels")
      ->capture_default_str();
  command->add_option("--iterations", o.iterations, "dense solver iterations")
      ->capture_default_str();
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
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    PlanSequence s;
    s.input = absolute(inputs[i]);
    std::unique_ptr<CFrameSource> source =
        openFrameSource(s.input, options.start, options.frames, options.width);
    s.frames = source->frameCount();
    s.width = source->width();
    s.height = source->height();
    s.outDir = many ? outDir + "/" + names[i] : outDir;
    if (options.flowCache.empty()) {
      s.flowCache = s.outDir + "/flow";
    } else {
      const std::string cache = absolute(options.flowCache);
      s.flowCache = many ? cache + "/" + names[i] : cache;
    }
    sequences.push_back(s);
  }
  Plan plan = makePlan(sequences, options, arguments.plan);
  plan.program = ownProgram();
  writePlan(plan, outDir + "/tasks");
  std::cout << "planned " << sequences.size() << (many ? " sequences:" : " sequence:");
  for (const StageTasks& stage : plan.stages) {
    std::cout << " " << stage.tasks.size() << " " << stage.name;
  }
  std::cout << " tasks in " << outDir << "/tasks\n";
}

}  // namespace

void addScaleOutCommands(CLI::App& app) {
  // Each subcommand owns its parsed values for the life of the app.
  {
    auto o = std::make_shared<Options>();
    auto pairs = std::make_shared<std::string>();
    CLI::App* flow = app.add_subcommand(
        "flow", "compute the forward and backward flow of frame pairs A ... B-1 into the cache");
    flow->add_option("INPUT", o->input, "video file, folder of frames or .bmf list")->required();
    flow->add_option("--pairs", *pairs, "frame pairs A:B (pair i: frames i and i+1)")->required();
    flow->add_option("--flow-cache", o->flowCache, "flow cache folder")->required();
    addSelectionOptions(flow, *o);
    addThreadOption(flow, *o);
    flow->callback([o, pairs] {
      const auto [first, end] = range(*pairs, "--pairs");
      computeFlow(*o, first, end);
    });
  }
  {
    auto o = std::make_shared<Options>();
    CLI::App* cluster = app.add_subcommand(
        "cluster", "track and cluster a sequence from its complete flow cache");
    cluster->add_option("INPUT", o->input, "video file, folder of frames or .bmf list")->required();
    cluster->add_option("-o,--output", o->outDir, "result folder")->required();
    cluster->add_option("--flow-cache", o->flowCache, "flow cache folder (default OUTDIR/flow)");
    addSelectionOptions(cluster, *o);
    addThreadOption(cluster, *o);
    addParameterOptions(cluster, *o);
    cluster->callback([o] { trackAndCluster(*o); });
  }
  {
    auto o = std::make_shared<Options>();
    auto frames = std::make_shared<std::string>();
    CLI::App* dense = app.add_subcommand(
        "dense", "label the frames A ... B-1 densely from the sequence's track file");
    dense->add_option("INPUT", o->input, "video file, folder of frames or .bmf list")->required();
    dense->add_option("-o,--output", o->outDir, "result folder")->required();
    dense->add_option("--frame-range", *frames, "frames A:B")->required();
    dense->add_option("--flow-cache", o->flowCache, "flow cache folder (default OUTDIR/flow)");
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
    CLI::App* assembleCommand = app.add_subcommand(
        "assemble", "write the overlay video and summary from the finished parts");
    assembleCommand->add_option("INPUT", o->input, "video file, folder of frames or .bmf list")
        ->required();
    assembleCommand->add_option("-o,--output", o->outDir, "result folder")->required();
    assembleCommand->add_option("--flow-cache", o->flowCache,
                                "flow cache folder (default OUTDIR/flow)");
    addSelectionOptions(assembleCommand, *o);
    addThreadOption(assembleCommand, *o);
    addParameterOptions(assembleCommand, *o);
    assembleCommand->callback([o] { assemble(*o); });
  }
  {
    auto o = std::make_shared<Options>();
    auto arguments = std::make_shared<PlanArguments>();
    CLI::App* plan = app.add_subcommand(
        "plan",
        "split runs into tasks for scripts/run-slurm.sh or scripts/run-parallel.sh; with many "
        "inputs each gets the subfolder OUTDIR/<input name>");
    plan->add_option("INPUT", arguments->inputs, "videos, folders of frames or .bmf lists");
    plan->add_option("--list", arguments->list, "file naming one input per line");
    plan->add_option("-o,--output", o->outDir, "result folder; tasks go to OUTDIR/tasks")
        ->required();
    plan->add_option("--chunk", arguments->plan.flowChunk, "frame pairs per flow task")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    plan->add_option("--dense-chunk", arguments->plan.denseChunk, "frames per dense task")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    plan->add_option("--flow-cache", o->flowCache,
                     "flow cache folder (default OUTDIR/flow; with many inputs a subfolder each)");
    addSelectionOptions(plan, *o);
    addParameterOptions(plan, *o);
    plan->callback([o, arguments] { runPlan(*o, *arguments); });
  }
}

}  // namespace motionseg
