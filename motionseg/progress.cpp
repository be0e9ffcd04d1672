/*
 * Hands a run's progress either to the caller's callback or to standard error, and holds the
 * cancel flag and the test signal switch. report() first fires the test signal when its stage and
 * count match, then gives way to the callback, or else draws a throttled live line on a terminal
 * or writes start and end lines to a log. A stage counts as new when its name differs from the
 * last one reported; its clock and starting count are reset then.
 */
#include "motionseg/progress.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace motionseg {

CProgress::CProgress(const Options& options)
    : mCallback(options.progress),
      mCancel(options.cancel),
      mQuiet(options.quiet),
      mTerminal(isatty(STDERR_FILENO) != 0) {
  // The value is split at its first and last colon. With fewer than two colons, or a signal name
  // other than INT, TERM or KILL, mSignal stays 0 and the switch is off.
  const char* request = std::getenv("MOTIONSEG_TEST_SIGNAL_AFTER");
  if (request == nullptr) return;
  const std::string text(request);
  const std::size_t first = text.find(':'), second = text.rfind(':');
  if (first == std::string::npos || second == first) return;
  const std::string name = text.substr(second + 1);
  mSignal = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "KILL" ? SIGKILL : 0;
  mSignalStage = text.substr(0, first);
  mSignalAfter = std::atoi(text.substr(first + 1, second - first - 1).c_str());
}

void CProgress::signalIfAsked(const std::string& stage, int done) {
  if (mSignal == 0 || done != mSignalAfter || stage != mSignalStage) return;
  const int signal = mSignal;
  mSignal = 0;  // once
  ::kill(::getpid(), signal);
  // Without a cancel flag there is nothing to wait for, so the run goes on at once.
  if (mCancel == nullptr) return;
  // The handler may run on another thread (Python's only on its main thread,
  // which looks every 50 ms); two minutes guard against one that never comes.
  for (int i = 0; i < 120000 && !mCancel->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An open live line is closed so that later output starts on its own line.
CProgress::~CProgress() { endLiveLine(); }

void CProgress::checkCancel() const {
  if (mCancel != nullptr && mCancel->load()) throw ECancelled();
}

std::string CProgress::formatDuration(double seconds) {
  char text[48];
  // NaN and negative values fail the first test and print as "?". Example: 42.4 gives "42 s"; 245
  // gives "4 min 05 s"; 3725 rounds to 62 minutes, "1 h 02 min".
  if (!(seconds >= 0.0) || seconds > 1e7) return "?";
  if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else if (seconds < 3600.0) {
    const long s = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  } else {
    const long m = std::lround(seconds / 60.0);
    std::snprintf(text, sizeof text, "%ld h %02ld min", m / 60, m % 60);
  }
  return text;
}

void CProgress::endLiveLine() {
  if (mLineOpen) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    mLineOpen = false;
  }
}

void CProgress::note(const std::string& text) {
  // Warnings are shown even when progress is not.
  endLiveLine();
  std::fprintf(stderr, "motionseg: %s\n", text.c_str());
  std::fflush(stderr);
}

void CProgress::report(const std::string& stage, int done, int total) {
  signalIfAsked(stage, done);
  if (mCallback) {
    mCallback(stage, done, total);
    return;
  }
  if (mQuiet) return;
  const auto now = std::chrono::steady_clock::now();
  // Only a change of stage name restarts the clock. Reporting the same stage again, even with done
  // 0, keeps the earlier start.
  const bool newStage = stage != mStage;
  if (newStage) {
    mStage = stage;
    mStageStart = now;
    mStageDone = done;
  }
  if (!mTerminal) {
    // Logs get one line when a stage begins and one when it ends.
    if (newStage && total > 1)
      std::fprintf(stderr, "motionseg: %s: %d %s\n", stage.c_str(), total,
                   stage == "flow" ? "frame pairs" : "frames");
    else if (newStage)
      std::fprintf(stderr, "motionseg: %s\n", stage.c_str());
    // A stage whose first report is already its last gets only its start line, no "done in" line.
    if (done == total && total > 0 && !newStage) {
      const double s = std::chrono::duration<double>(now - mStageStart).count();
      std::fprintf(stderr, "motionseg: %s: done in %.1f s\n", stage.c_str(), s);
    }
    std::fflush(stderr);
    return;
  }
  if (newStage) endLiveLine();
  // A terminal is redrawn at most ten times a second, and always at the end.
  if (!newStage && done < total && now - mLastDraw < std::chrono::milliseconds(100)) return;
  mLastDraw = now;
  const double elapsed = std::chrono::duration<double>(now - mStageStart).count();
  // Speed counts only units finished since the stage's first report, so units done by an earlier
  // run do not inflate it. Example: first report at 40 of 100, then 60 after 10 s, gives 2 fps and
  // 20 s left.
  const int progressed = done - mStageDone;
  char line[160];
  if (total <= 1) {
    std::snprintf(line, sizeof line, "%-10s %s", stage.c_str(), done >= total ? "done" : "...");
  } else if (progressed > 0 && elapsed > 0.0) {
    const double fps = progressed / elapsed;
    const double left = (total - done) / fps;
    if (done < total)
      std::snprintf(line, sizeof line, "%-10s frame %d of %d  %.2f fps  %s left", stage.c_str(),
                    done, total, fps, formatDuration(left).c_str());
    else
      std::snprintf(line, sizeof line, "%-10s frame %d of %d  %.2f fps  done in %s",
                    stage.c_str(), done, total, fps, formatDuration(elapsed).c_str());
  } else {
    std::snprintf(line, sizeof line, "%-10s frame %d of %d", stage.c_str(), done, total);
  }
  // A carriage return and the erase-to-end-of-line sequence redraw the line in place.
  std::fprintf(stderr, "\r\033[K%s", line);
  std::fflush(stderr);
  mLineOpen = true;
  if (done >= total) endLiveLine();
}

}  // namespace motionseg
