// The bookkeeping of a run folder: where results, flow cache and hidden
// state live, the stamps that say which frames and parameters the finished
// parts belong to, and the time records of the units of work that the
// summary adds up (units may run in other processes).
#ifndef MOTIONSEG_RUN_STATE_H
#define MOTIONSEG_RUN_STATE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "motionseg/pipeline.h"
#include "motionseg/windows.h"
#include "tracking/track.h"

namespace motionseg {

// The run directory: results, the flow cache and the bookkeeping of the
// units (stamps and time records) in a hidden folder.
struct CRunPaths {
  std::string out;    // with a trailing "/"
  std::string flow;   // with a trailing "/"
  std::string state;  // with a trailing "/"
  bool defaultCache = true;
};
// EArgumentError without an output folder.
CRunPaths runPaths(const Options& options);

// The stamps of the finished parts: the frames and parameters that the track
// file with the point pictures ("tracks") and the masks ("dense") were made
// for. A part whose stamp differs from the current options is stale. The
// stamps are taken once, when the object is made: what a stage writes at its
// end describes the frames as they were when it began.
class CRunStamps {
 public:
  CRunStamps(const CRunPaths& paths, const Options& options, const CFrameSource& source);
  bool tracksCurrent() const;
  bool denseCurrent() const;
  void writeTracks() const;
  void writeDense() const;
  // Removes both before their parts are remade, so that a killed run leaves
  // no outputs that pass for finished ones.
  void remove() const;
  // What the time record of a unit ("flow", "tracking" or "dense") is
  // stamped with: the flow folder and the frames for flow, else the stamp of
  // the part the unit makes.
  std::string unit(const std::string& name) const;

 private:
  std::string mTracksFile, mDenseFile, mTracks, mDense, mFlow;
};

// Whether the file holds exactly `stamp`.
bool stampMatches(const std::string& file, const std::string& stamp);

std::string tracksFile(const CRunPaths& paths);
// The run's track file; EFileError when it is missing, damaged or covers
// another number of frames.
void readTracks(const CRunPaths& paths, int frames, std::vector<NTrackFile::Trajectory>& tracks);

// The window length a run over `frames` frames clusters with: 0 (one
// graph) for Options::window 0 or a range of at most that many frames.
int activeWindow(const Options& options, int frames);
// The overlap of consecutive windows of a windowed run: Options::overlap,
// or window / 4 when it is not set.
int windowOverlap(const Options& options);
// The window labels of a windowed run, written by the tracking and
// clustering stage for the dense step and the summary.
std::string windowsFile(const CRunPaths& paths);
// The saved trajectories and the labels of window w of a windowed range
// planned as separate units (gone once the windows are linked).
std::string trajectoriesFile(const CRunPaths& paths);
std::string windowLabelsFile(const CRunPaths& paths, int w);
// The window labels of the run (null for one graph), checked against the
// `trajectories` of the track file; EFileError when missing or damaged.
std::unique_ptr<WindowedLabels> readWindows(const CRunPaths& paths, const Options& options,
                                            int frames, std::size_t trajectories);

// Wall and processor seconds of a piece of work.
struct CStageTime {
  double wall = 0.0;
  double cpu = 0.0;
};
double wallSeconds();
double cpuSeconds();  // of the whole process, all threads
// Peak resident memory of the process so far. (Not reset per stage: that
// would also hide the peak from tools such as /usr/bin/time.)
long long peakMemoryBytes();

// Times one unit of work, with the frame decoding counted apart, and records
// it in the run folder so that the summary can add up units that ran in
// other processes. Each record is stamped with what its unit made (see
// CRunStamps::unit) and gets a name of its own: a unit that reruns to finish
// the work of a cancelled one keeps that one's record.
class CUnitClock {
 public:
  CUnitClock(std::string unit, int first, int end, const CRunPaths& paths, const CRunStamps& stamps);
  // A unit that ends early (an error, or cancelled) after finishing some of
  // its files, which are kept and used, records its time so far.
  ~CUnitClock();
  CUnitClock(const CUnitClock&) = delete;
  CUnitClock& operator=(const CUnitClock&) = delete;
  // Reads frame i of the source, timed as decoding.
  void decode(CFrameSource& source, int i, CTensor<float>& frame);
  // Ends the current stage and starts the next one of the same unit.
  void switchTo(std::string stage);
  // One file of the unit is finished and kept whatever happens next.
  void finishedOne() { ++mFinished; }
  void record();

 private:
  struct CPart {
    double wall = 0.0, cpu = 0.0;
    long long peak = 0;
  };
  void begin(std::string stage);
  void end();

  std::string mName, mStage;
  int mFirst, mEnd;
  const CRunPaths& mPaths;
  const CRunStamps& mStamps;
  int mFinished = 0;
  bool mRecorded = false;
  double mWall = 0.0, mCpu = 0.0;
  CStageTime mDecode, mDecodeAtStart;
  std::map<std::string, CPart> mParts;
};

// Drops the time records of a unit whose results were thrown away.
void removeRecords(const CRunPaths& paths, const std::string& unit);

// The recorded times of the units whose stamps match the current ones (work
// whose results the outputs use), added up per stage, and each stage's peak
// memory.
struct CRecordedTimes {
  std::map<std::string, CStageTime> stages;
  std::map<std::string, long long> peaks;
};
CRecordedTimes recordedTimes(const CRunPaths& paths, const CRunStamps& stamps);

}  // namespace motionseg

#endif  // MOTIONSEG_RUN_STATE_H
