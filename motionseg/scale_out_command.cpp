/*
 * Registers the scale-out subcommands on a CLI11 app. Each subcommand parses a single run's
 * options into an Options object held by a shared_ptr that its callback captures, then calls one
 * pipeline unit with those options. The plan subcommand is the entry point: it gathers the inputs
 * from the command line and a list file and opens each one to learn its frames and size. It then
 * gives each sequence its result and flow cache folders, stamps those caches, and writes the task
 * plan under OUTDIR/tasks. Every Options gets the same cancel flag pointer, which may be null.
 */
#include "motionseg/scale_out_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "motionseg/flow_cache.h"
#include "motionseg/frame_source.h"
#include "motionseg/option_flags.h"
#include "motionseg/pipeline.h"
#include "motionseg/plan.h"
#include "motionseg/progress.h"

namespace motionseg {

namespace {

namespace fs = std::filesystem;

// The options mean what they mean to a single run, with the same checks.
// Frame selection and the preset: what identifies the frames and their flow,
// and so the flow cache.
void addSelectionOptions(CLI::App* command, Options& o) {
  addOptionFlags(*command, o, {OptionGroup::kSelection});
  command->add_flag("-q,--quiet", o.quiet, "No progress on standard error");
}

void addThreadOption(CLI::App* command, Options& o) {
  addOptionFlags(*command, o, {OptionGroup::kThreads});
}

// The parameters of tracking, clustering and dense labelling.
void addParameterOptions(CLI::App* command, Options& o) {
  addOptionFlags(*command, o, {OptionGroup::kParameter});
  addMethodOptions(command, o);
}

void addOutputOptions(CLI::App* command, Options& o) {
  // Without --flow-cache, o.flowCache stays empty, which runPlan below treats as the default cache
  // inside the result folder.
  command->add_option("-o,--output", o.outDir, "Folder for the results")->required();
  command->add_option("--flow-cache", o.flowCache, "Flow cache folder (default: OUTDIR/flow)");
}

const char* const kInputHelp = "Video file, folder of frames or .bmf list";

// A unit of work on one sequence after its flow: INPUT, the result folder
// and every option of a run, parsed into the Options it returns (owned by
// the subcommand's callback for the life of the app).
std::pair<CLI::App*, std::shared_ptr<Options>> addUnitCommand(CLI::App& app, const char* name,
                                                              const char* description,
                                                              const std::atomic<bool>* cancel) {
  // CLI11 binds each option to a field of *o by reference, so the Options must live on the heap
  // and outlive this function; the callback's copy of the shared_ptr keeps it alive.
  auto o = std::make_shared<Options>();
  o->cancel = cancel;
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("INPUT", o->input, kInputHelp)->required();
  addOutputOptions(command, *o);
  addSelectionOptions(command, *o);
  addThreadOption(command, *o);
  addParameterOptions(command, *o);
  return {command, o};
}

std::pair<int, int> range(const std::string& text, const std::string& what) {
  // Ranges are parsed before any frame source is opened, so INT_MAX is the upper bound handed to
  // parseRange.
  return parseRange(text, INT_MAX, what);
}

std::string absolute(const std::string& path) {
  // The error_code overload lets a failure surface as EFileError naming the path. lexically_normal
  // then drops "." and ".." parts, so "out/../x" under /home/u becomes "/home/u/x".
  std::error_code error;
  const fs::path result = fs::absolute(path, error);
  if (error) throw EFileError(path + ": " + error.message());
  return result.lexically_normal().string();
}

std::string ownProgram() {
  // Only resolves on systems with /proc; on any error the plan records an empty program path.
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
    // Lists saved with CRLF line endings would otherwise keep a trailing carriage return in each
    // path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line of only blanks and tabs, or one whose first non-blank character is "#", is skipped.
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // Trims blanks and tabs at both ends. For "  clip.mp4 \t", first is 2 and the last non-blank
    // index is 9, so the length is 9 - 2 + 1 = 8, giving "clip.mp4".
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    // Relative entries are relative to the list, so a dataset can move.
    inputs.push_back(fs::path(line).is_absolute() ? line : (base / line).string());
  }
  // bad() separates a read error from the normal end of file that ends the loop.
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
  // Positional inputs come first and listed ones after them, so names[i], sequences[i] and
  // fingerprints[i] all follow this order.
  std::vector<std::string> inputs = arguments.inputs;
  if (!arguments.list.empty()) {
    const std::vector<std::string> listed = readInputList(arguments.list);
    inputs.insert(inputs.end(), listed.begin(), listed.end());
  }
  if (inputs.empty()) throw EArgumentError("plan: no input (give INPUT... or --list FILE)");
  const std::string outDir = absolute(options.outDir);
  // With more than one input, each sequence gets a subfolder named names[i] under both the output
  // folder and any given flow cache.
  const bool many = inputs.size() > 1;
  const std::vector<std::string> names = sequenceNames(inputs);
  std::vector<PlanSequence> sequences;
  std::vector<std::string> fingerprints;
  // The cancel flag is polled between inputs and between phases, so a cancelled plan stops before
  // writing the tasks.
  auto checkCancel = [&] {
    if (options.cancel != nullptr && options.cancel->load()) throw ECancelled();
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    checkCancel();
    PlanSequence s;
    s.input = absolute(inputs[i]);
    // Opening the source both checks the input and applies --start, --frames and --width before
    // the frame count and size are read.
    std::unique_ptr<CFrameSource> source =
        openFrameSource(s.input, options.start, options.frames, options.width);
    s.frames = source->frameCount();
    s.width = source->width();
    s.height = source->height();
    s.outDir = many ? outDir + "/" + names[i] : outDir;
    checkOverlay(*source, s.outDir);
    // No --flow-cache means each sequence caches its flow inside its own result folder.
    s.defaultCache = options.flowCache.empty();
    if (s.defaultCache) {
      s.flowCache = s.outDir + "/flow";
    } else {
      const std::string cache = absolute(options.flowCache);
      s.flowCache = many ? cache + "/" + names[i] : cache;
    }
    // The cache stamp combines the frames' fingerprint with the flow preset, so changing either
    // makes the cached flow count as other frames.
    fingerprints.push_back(flowFingerprint(source->fingerprint(), options.preset));
    sequences.push_back(s);
  }
  checkCancel();
  Plan plan = makePlan(sequences, options, arguments.plan);
  // The caches are stamped with their frames now, as the first flow unit of
  // a run would, so that flow tasks starting at the same moment never race
  // to prepare them.
  CProgress progress(options);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // The copy gets this sequence's folders, with flowCache left empty for a default cache as a
    // single run would have it, so runPaths resolves the same paths the flow units will.
    Options o = options;
    o.outDir = sequences[i].outDir;
    o.flowCache = sequences[i].defaultCache ? "" : sequences[i].flowCache;
    prepareFlowCache(runPaths(o), fingerprints[i], progress);
  }
  checkCancel();
  plan.program = ownProgram();
  // The tasks are written only after every cache is stamped, so no task can start against an
  // unprepared cache.
  writePlan(plan, outDir + "/tasks");
  std::cout << "planned " << sequences.size() << (many ? " sequences:" : " sequence:");
  // Stages without tasks (the window stages of ranges of one graph) are
  // left out.
  for (const StageTasks& stage : plan.stages) {
    // For example, "planned 1 sequence: 3 flow 1 tracking 2 dense ...", each count followed by its
    // stage name.
    if (!stage.tasks.empty()) std::cout << " " << stage.tasks.size() << " " << stage.name;
  }
  std::cout << " tasks in " << outDir << "/tasks\n";
}

}  // namespace

// --method faithful: the clustering and merging of trajcluster over one
// graph, which the table's --clustering, --merge, --window and --overlap
// (registered before) then must not change.
void addMethodOptions(CLI::App* command, Options& o) {
  // CLI11 runs this function while parsing, when --method is seen, so the faithful settings
  // overwrite the table's defaults. The excludes() calls make it an error to give --method
  // together with any of the four flags. get_option throws if an option is not yet registered, so
  // addParameterOptions must add the table before calling this.
  command
      ->add_option_function<std::string>(
          "--method",
          [&o](const std::string&) {
            o.clustering = "spectral";
            o.merge = "affine";
            // A window of 0 means a single graph over the whole range, as activeWindow treats it.
            o.window = 0;
          },
          "faithful: spectral clustering and affine merging, the labels of trajcluster + densify")
      ->check(CLI::IsMember({"faithful"}))
      ->excludes(command->get_option("--clustering"))
      ->excludes(command->get_option("--merge"))
      ->excludes(command->get_option("--window"))
      ->excludes(command->get_option("--overlap"));
}

// Each unit callback calls exactly one pipeline function, so one invocation of the program runs
// one task of a plan.
void addScaleOutCommands(CLI::App& app, const std::atomic<bool>* cancel) {
  // Each subcommand owns its parsed values for the life of the app.
  {
    auto o = std::make_shared<Options>();
    o->cancel = cancel;
    auto pairs = std::make_shared<std::string>();
    CLI::App* flow = app.add_subcommand(
        "flow", "Compute the forward and backward flow of frame pairs A ... B-1 into the cache");
    flow->add_option("INPUT", o->input, kInputHelp)->required();
    flow->add_option("--pairs", *pairs, "Frame pairs A:B (pair i: frames i and i+1)")->required();
    flow->add_option("--flow-cache", o->flowCache, "Flow cache folder (default: OUTDIR/flow)");
    flow->add_option("-o,--output", o->outDir,
                     "Result folder the flow is for; it keeps the time records (default: the "
                     "flow cache)");
    addSelectionOptions(flow, *o);
    addThreadOption(flow, *o);
    flow->callback([o, pairs] {
      const auto [first, end] = range(*pairs, "--pairs");
      // The callback works on a copy, so the defaults it fills in never change the parsed values
      // held by o.
      Options options = *o;
      if (options.flowCache.empty() && options.outDir.empty()) {
        throw EArgumentError("flow: give --flow-cache DIR or -o OUTDIR");
      }
      // With only --flow-cache, the time records of the flow unit are kept in the cache folder.
      if (options.outDir.empty()) options.outDir = options.flowCache;
      computeFlow(options, first, end);
    });
  }
  {
    auto [cluster, o] = addUnitCommand(
        app, "cluster", "Track and cluster a sequence from its flow cache: tracks.dat and points/",
        cancel);
    cluster->callback([o] { trackAndCluster(*o); });
  }
  {
    auto [track, o] = addUnitCommand(
        app, "track",
        "Track a sequence clustered in windows from its flow cache: the trajectories for the "
        "window units",
        cancel);
    track->callback([o] { trackForWindows(*o); });
  }
  {
    auto [window, o] = addUnitCommand(
        app, "window", "Cluster window W of a sequence clustered in windows, from its trajectories",
        cancel);
    // The window index is held by a shared_ptr for the same reason as o: CLI11 writes into it
    // through a reference.
    auto index = std::make_shared<int>(0);
    window->add_option("--index", *index, "Window W (counted from 0)")
        ->required()
        ->check(CLI::NonNegativeNumber);
    window->callback([o, index] { clusterOneWindow(*o, *index); });
  }
  {
    auto [link, o] = addUnitCommand(
        app, "link",
        "Link the clusters of all windows of a sequence: tracks.dat and points/, as the cluster "
        "unit writes them",
        cancel);
    link->callback([o] { linkWindowClusters(*o); });
  }
  {
    auto [dense, o] = addUnitCommand(
        app, "dense", "Label frames A ... B-1 from the sequence's track file: masks/", cancel);
    auto frames = std::make_shared<std::string>();
    // Frame numbers count from the first frame the selection options keep, not from the first
    // frame of the input.
    dense->add_option("--frame-range", *frames, "Frames A:B (counted from the first used frame)")
        ->required();
    dense->callback([o, frames] {
      const auto [first, end] = range(*frames, "--frame-range");
      densifyFrames(*o, first, end);
    });
  }
  {
    auto [assembleCommand, o] = addUnitCommand(
        app, "assemble", "Write the overlay video and summary.json from the finished parts",
        cancel);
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
    // capture_default_str shows the PlanOptions defaults in the help text.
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
    // runPlan takes the Options by value, so the values parsed into *o are never changed by it.
    plan->callback([o, arguments] { runPlan(*o, *arguments); });
  }
}

}  // namespace motionseg
