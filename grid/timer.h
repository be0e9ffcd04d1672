// Named timers: wall time between start and stop, measured with runtime
// events on the default stream (so queued device work is included),
// accumulated per name, printed as a table. One process-wide table; use it
// from one host thread only. No operation reports errors.
#ifndef GRID_TIMER_H
#define GRID_TIMER_H

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace grid {
namespace timer {

enum Format : int {
  MILLISECONDS = 0,
  SECONDS = 1,
  MINUTES = 2,
  HOURS = 3,
  HMS = 4,          // hours:minutes:seconds, truncated
  AUTO = 5,         // per line the largest unit the time reaches
  COMMON_UNIT = 6,  // every line in the largest unit AUTO picks for any of them
};

enum Sorting : int { BY_NAME = 0, BY_TIME = 1 };

// Creates the timer when the name is new; starts it unless it is running.
void start(const std::string& name);
// Adds the interval since start to a running timer and stops it.
void stop(const std::string& name);
// Zeroes the accumulated time; a running timer restarts at once.
void reset(const std::string& name);
// Stops and removes every timer.
void clear();
bool isRunning(const std::string& name);
// Accumulated milliseconds of finished intervals (0 for unknown names).
const float& elapsedTime(const std::string& name);

// Prints all timers (name "") or the one named, one line each: the name
// right-aligned to the longest name + 1, then the time.
void printToScreen(const std::string& name = "", Format format = AUTO, Sorting sorting = BY_NAME,
                   bool ascending = true);
void printToFile(const std::string& fileName, const std::string& name = "", Format format = AUTO,
                 Sorting sorting = BY_NAME, bool ascending = true);

namespace internal {
// Writes the table for (name, milliseconds) rows given in name order.
void printRows(std::ostream& out, std::vector<std::pair<std::string, float>> rows, Format format, Sorting sorting,
               bool ascending);
}  // namespace internal

}  // namespace timer
}  // namespace grid

#endif  // GRID_TIMER_H
