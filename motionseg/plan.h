// Plans a run over many processes or machines: splits each sequence into the
// pipeline's units of work (flow chunks, tracking and clustering, dense
// chunks, assembly; windows of a long range apart) and writes them as task lists that a scheduler runs in
// stage order (scripts/run-slurm.sh, scripts/run-parallel.sh).
//
// Task lists: OUTDIR/tasks/<stage>.tasks for the stages flow, cluster, track,
// window, link, dense and assemble. A sequence clustered as one graph has
// one cluster task; one clustered in windows has a track task, one window
// task per window and a link task instead. Each list is UTF-8 text:
//   # motionseg tasks 1          format and version
//   # stage flow
//   # cpus 1                     request per task (the largest of the stage)
//   # memory-mb 700
//   # minutes 12
//   # program /opt/motionseg/bin/motionseg   the binary that planned
//   flow<TAB>/data/a.mp4<TAB>--pairs<TAB>0:8<TAB>...
// Lines starting with "#" are headers; every other line is one task: the
// arguments of one `motionseg` call separated by tabs (no quoting, no shell;
// task i of the stage is the i-th task line, counted from 0). A stage
// without work has a file without task lines. Every task of a stage may run
// once all tasks of the previous stage have finished, in any order, more
// than once, or after a killed attempt: the units skip finished work.
#ifndef MOTIONSEG_PLAN_H
#define MOTIONSEG_PLAN_H

#include <string>
#include <utility>
#include <vector>

#include "motionseg/pipeline.h"

namespace motionseg {

// One input of a plan, as the frame source sees it.
struct PlanSequence {
  std::string input;      // absolute path
  std::string outDir;     // absolute path: this sequence's results
  std::string flowCache;  // absolute path
  bool defaultCache = true;  // flowCache is outDir/flow, as a run without --flow-cache has it
  int frames = 0;         // frames after start/frames were applied
  int width = 0;          // frame size after scaling
  int height = 0;
};

struct PlanOptions {
  int flowChunk = 10;   // frame pairs per flow task
  int denseChunk = 25;  // frames per dense task
};

// Request of one task: CPUs, peak memory and run time with a margin.
struct Resources {
  int cpus = 1;
  long long memoryMB = 0;
  int minutes = 0;
};

struct StageTasks {
  std::string name;  // one of stageNames()
  Resources resources;
  std::vector<std::vector<std::string>> tasks;  // motionseg arguments, one list per task
};

struct Plan {
  std::string program;             // absolute path of motionseg; may be empty
  std::vector<StageTasks> stages;  // one per stageNames(), always all, in order
};

// The stage names in the order they run.
const std::vector<std::string>& stageNames();

// [first, end) ranges of at most chunk items covering 0 ... count-1.
std::vector<std::pair<int, int>> chunkRanges(int count, int chunk);

// "A:B" with 0 <= A < B <= limit; EArgumentError naming what otherwise.
std::pair<int, int> parseRange(const std::string& text, int limit, const std::string& what);

// Request of one task of the stage on a sequence, for `units` frame pairs
// (flow) or frames (dense, and a window's frames for window) of it.
Resources taskResources(const std::string& stage, const PlanSequence& sequence,
                        const Options& options, int units);

// The options that make a unit compute what a single run would, as motionseg
// arguments (input selection only for flow tasks). Values that mean "not
// given" (all frames, stored width, automatic regions) are left out.
std::vector<std::string> optionArguments(const Options& options, bool selectionOnly);

// Result folder names for many inputs: the base name of each input without
// its extension, made unique with "-2", "-3", ... in input order.
std::vector<std::string> sequenceNames(const std::vector<std::string>& inputs);

// The tasks of all sequences. options carries the pipeline parameters
// (input, outDir and flowCache are taken from each sequence).
Plan makePlan(const std::vector<PlanSequence>& sequences, const Options& options,
              const PlanOptions& planOptions);

// Writes dir/<stage>.tasks for every stage (each under a temporary name,
// renamed when complete). EFileError when it cannot; EArgumentError for an
// argument the format cannot carry (tab or line break).
void writePlan(const Plan& plan, const std::string& dir);

// Reads what writePlan wrote; EFileError naming the file and the problem.
Plan readPlan(const std::string& dir);

}  // namespace motionseg

#endif  // MOTIONSEG_PLAN_H
