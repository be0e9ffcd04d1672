// Progress of a run: forwarded to the caller's callback, or shown on
// standard error (a live line on a terminal, one plain line per stage
// otherwise). Also checks the cancel flag between units of work.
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

  ProgressCallback mCallback;
  const std::atomic<bool>* mCancel;
  bool mQuiet;
  bool mTerminal;
  bool mLineOpen = false;
  std::string mStage;
  int mStageDone = 0;
  std::chrono::steady_clock::time_point mStageStart;
  std::chrono::steady_clock::time_point mLastDraw;
};

}  // namespace motionseg

#endif  // MOTIONSEG_PROGRESS_H
