// Progress of a run: forwarded to the caller's callback, or shown on
// standard error (a live line on a terminal, one plain line per stage
// otherwise). Also checks the cancel flag between units of work.
//
// For tests only: MOTIONSEG_TEST_SIGNAL_AFTER="STAGE:N:SIGNAL" (SIGNAL one of
// INT, TERM, KILL) sends the signal to the process once N units of STAGE are
// finished, as a user or a batch system could at that moment, so that tests
// interrupt a run at a known point instead of racing it. After INT or TERM
// the run waits until the signal has set its cancel flag, and so stops before
// the next unit.
#ifndef MOTIONSEG_PROGRESS_H
#define MOTIONSEG_PROGRESS_H

#include <atomic>
#include <chrono>
#include <string>

#include "motionseg/pipeline.h"

namespace motionseg {

class CProgress {
 public:
  explicit CProgress(const Options& options);
  ~CProgress();
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  // done of total units of `stage` are finished (done 0: the stage begins).
  void report(const std::string& stage, int done, int total);
  // A warning for the user on its own line, also when quiet.
  void note(const std::string& text);
  // Throws ECancelled when the run was cancelled.
  void checkCancel() const;

  // "12.3 s", "4 min 05 s", "1 h 02 min": the remaining time.
  static std::string formatDuration(double seconds);

 private:
  void endLiveLine();
  void signalIfAsked(const std::string& stage, int done);

  ProgressCallback mCallback;
  const std::atomic<bool>* mCancel;
  bool mQuiet;
  bool mTerminal;
  bool mLineOpen = false;
  std::string mStage;
  int mStageDone = 0;
  std::chrono::steady_clock::time_point mStageStart;
  std::chrono::steady_clock::time_point mLastDraw;
  // The test switch: no signal when mSignal is 0.
  std::string mSignalStage;
  int mSignalAfter = 0;
  int mSignal = 0;
};

}  // namespace motionseg

#endif  // MOTIONSEG_PROGRESS_H
