// The "evaluate" subcommand of motionseg: scores results against
// ground-truth masks (see evaluation.h for the metrics).
//
//   motionseg evaluate RESULT GT [--start N] [--json FILE]
//   motionseg evaluate --list FILE [--start N] [--json FILE]
//
// The table goes to standard output; the JSON file holds {"sequences": [...],
// "mean": {...}}. Errors are thrown (EArgumentError, EFileError) for the
// program's main to report and turn into its exit status.
#ifndef MOTIONSEG_EVALUATE_COMMAND_H
#define MOTIONSEG_EVALUATE_COMMAND_H

#include <atomic>
#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace motionseg {

struct EvaluateOptions {
  std::string result;
  std::string gt;
  int start = 0;
  std::string json;  // empty: no JSON file
  std::string list;  // "RESULT GT" per line; replaces result and gt
  const std::atomic<bool>* cancel = nullptr;  // checked before every sequence and the JSON file
};

// Scores every pair, prints the table on out and writes the JSON file
// (under a temporary name in its folder, renamed when complete). ECancelled
// when options.cancel is set: nothing is printed or written then.
void runEvaluate(const EvaluateOptions& options, std::ostream& out);

// Registers the subcommand "evaluate" whose callback calls runEvaluate on
// standard output; cancel (may be null) stops it.
void addEvaluateCommand(CLI::App& app, const std::atomic<bool>* cancel = nullptr);

}  // namespace motionseg

#endif  // MOTIONSEG_EVALUATE_COMMAND_H
