/*
 * Keeps a process-wide map from timer name to a record of two runtime events, a running flag and
 * accumulated milliseconds. start records the start event; stop records the stop event, waits for
 * it and adds the interval, so only finished intervals count. Printing collects (name, time) rows
 * in the map's name order. printRows then sorts them and writes one fixed-width line per row.
 * printToFile writes through an atomic file that is committed after the table is written.
 */
#include "grid/timer.h"

#include "core/atomic_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "grid/runtime.h"

namespace grid {
namespace timer {

namespace {

// elapsed sums finished intervals only; the events live as long as the record, until clear
// destroys them.
struct Record {
  cudaEvent_t startEvent = nullptr;
  cudaEvent_t stopEvent = nullptr;
  bool running = false;
  float elapsed = 0.0f;
};

std::map<std::string, Record>& table() {
  static std::map<std::string, Record> timers;
  return timers;
}

// The wait on the stop event must come before the elapsed-time query. When the query fails, the
// interval is dropped but the timer still stops.
void stopRecord(Record& r) {
  cudaEventRecord(r.stopEvent, 0);
  cudaEventSynchronize(r.stopEvent);
  float ms = 0.0f;
  if (cudaEventElapsedTime(&ms, r.startEvent, r.stopEvent) == cudaSuccess) r.elapsed += ms;
  r.running = false;
}

void startRecord(Record& r) {
  cudaEventRecord(r.startEvent, 0);
  r.running = true;
}

// Units of the fixed formats, smallest first.
struct Unit {
  float divisor;
  const char* text;
};
// Indexed both by the Format values 0 to 3 and by the result of autoUnit.
const Unit kUnits[4] = {{1.0f, " msec"}, {1000.0f, " sec"}, {60000.0f, " min"}, {3600000.0f, " h"}};

// Picks the largest unit the time reaches; 90000 ms gives 2, printed as 1.500 min.
int autoUnit(float t) {
  if (t < 1000.0f) return 0;
  if (t < 60000.0f) return 1;
  if (t < 3600000.0f) return 2;
  return 3;
}

void writeFixed(std::ostream& out, float t, int unit) {
  out << std::setw(12) << std::fixed << std::setprecision(3) << t / kUnits[unit].divisor << kUnits[unit].text;
}

// Truncates to whole hours, minutes and seconds: 3723000 ms gives 1:2:3. Only the hours get the
// width of 12, since setw applies to the next field alone, and minutes and seconds are not
// zero-padded.
void writeHMS(std::ostream& out, float t) {
  double rest = t;
  const double h = std::floor(rest / 3600000.0);
  rest -= h * 3600000.0;
  const double m = std::floor(rest / 60000.0);
  rest -= m * 60000.0;
  const double s = std::floor(rest / 1000.0);
  out << std::fixed << std::setprecision(0) << std::setw(12) << h << ":" << m << ":" << s;
}

void print(std::ostream& out, const std::string& name, Format format, Sorting sorting, bool ascending) {
  std::vector<std::pair<std::string, float>> rows;
  // An empty name selects every timer. The map yields names in order, as printRows expects.
  for (const auto& entry : table())
    if (name.empty() || entry.first == name) rows.emplace_back(entry.first, entry.second.elapsed);
  internal::printRows(out, std::move(rows), format, sorting, ascending);
}

}  // namespace

void internal::printRows(std::ostream& out, std::vector<std::pair<std::string, float>> rows, Format format,
                         Sorting sorting, bool ascending) {
  // No rows means no output, not even a blank line.
  if (rows.empty()) return;
  std::size_t width = 0;
  int common = 0;
  for (const auto& r : rows) {
    width = std::max(width, r.first.size());
    common = std::max(common, autoUnit(r.second));
  }
  // Any Sorting other than BY_NAME sorts by time. The name sort compares times only between equal
  // names.
  if (sorting == BY_NAME) {
    if (ascending)
      std::sort(rows.begin(), rows.end());
    else
      std::sort(rows.begin(), rows.end(), std::greater<std::pair<std::string, float>>());
  } else {
    // Equal times keep the order of their names.
    if (ascending)
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    else
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  // fixed and setprecision stay set on the stream, so the caller's settings are saved here and
  // restored after the loop.
  const std::ios::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  for (const auto& r : rows) {
    // Right-aligned to the longest name plus one, so the longest name starts with a single space.
    out << std::setw(static_cast<int>(width + 1)) << r.first;
    switch (format) {
      case SECONDS: writeFixed(out, r.second, 1); break;
      case MINUTES: writeFixed(out, r.second, 2); break;
      case HOURS: writeFixed(out, r.second, 3); break;
      case HMS: writeHMS(out, r.second); break;
      case AUTO: writeFixed(out, r.second, autoUnit(r.second)); break;
      case COMMON_UNIT: writeFixed(out, r.second, common); break;
      // Format values outside the enum print milliseconds.
      default: writeFixed(out, r.second, 0); break;
    }
    out << std::endl;
  }
  out.flags(flags);
  out.precision(precision);
}

void start(const std::string& name) {
  auto& timers = table();
  auto it = timers.find(name);
  if (it == timers.end()) {
    Record r;
    cudaEventCreateWithFlags(&r.startEvent, 0);
    cudaEventCreateWithFlags(&r.stopEvent, 0);
    it = timers.emplace(name, r).first;
  }
  // A second start on a running timer keeps its original start time.
  if (!it->second.running) startRecord(it->second);
}

void stop(const std::string& name) {
  auto it = table().find(name);
  if (it != table().end() && it->second.running) stopRecord(it->second);
}

void reset(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) return;
  // Closing the interval and opening a new one makes a running timer count from now; the closed
  // interval is then discarded along with the rest.
  if (it->second.running) {
    stopRecord(it->second);
    startRecord(it->second);
  }
  it->second.elapsed = 0.0f;
}

void clear() {
  for (auto& entry : table()) {
    if (entry.second.running) stopRecord(entry.second);
    cudaEventDestroy(entry.second.startEvent);
    cudaEventDestroy(entry.second.stopEvent);
  }
  table().clear();
}

bool isRunning(const std::string& name) {
  auto it = table().find(name);
  return it != table().end() && it->second.running;
}

const float& elapsedTime(const std::string& name) {
  // Unknown names get a reference to this static zero. For a known name, the reference follows
  // later accumulation until clear removes the record.
  static const float zero = 0.0f;
  auto it = table().find(name);
  return it == table().end() ? zero : it->second.elapsed;
}

void printToScreen(const std::string& name, Format format, Sorting sorting, bool ascending) {
  print(std::cout, name, format, sorting, ascending);
}

void printToFile(const std::string& fileName, const std::string& name, Format format, Sorting sorting,
                 bool ascending) {
  // A report appears complete or not at all.
  utility::CAtomicFile file(fileName);
  // If the file cannot be opened, nothing is written and no error is reported.
  if (!file.ok()) return;
  print(file.stream(), name, format, sorting, ascending);
  file.commit();
}

}  // namespace timer
}  // namespace grid
