/*
 * Runs the evaluate subcommand. runEvaluate checks the options and takes the (result, ground
 * truth) pairs from the two positional arguments or from a list file. It scores each pair with
 * evaluate, prints one detailed table or a summary table, and can write all scores as JSON.
 * addEvaluateCommand binds the CLI11 options to a shared EvaluateOptions that the callback reads
 * once parsing is done. Cancellation is polled before each pair and once more before anything is
 * printed or written.
 */
#include "motionseg/evaluate_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "motionseg/evaluation.h"
#include "motionseg/pipeline.h"

namespace motionseg {

namespace {

// "RESULT GT" per line; blank lines and lines starting with # are skipped.
std::vector<std::pair<std::string, std::string>> readList(const std::string& list) {
  std::ifstream in(list);
  if (!in) throw EFileError(list + ": cannot open the list file");
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string result, gt, extra;
    // A whitespace-only line fails the first extraction. A first word starting with # marks a
    // comment, even after leading spaces.
    if (!(fields >> result) || result[0] == '#') continue;
    // A line must hold exactly two words. "a" alone or "a b c" throws, naming the list and the
    // 1-based line number, which also counts skipped lines.
    if (!(fields >> gt) || (fields >> extra))
      throw EFileError(list + ":" + std::to_string(number) + ": expected \"RESULT GT\"");
    pairs.emplace_back(result, gt);
  }
  // bad() separates a read failure from the normal end of file that stops getline.
  if (in.bad()) throw EFileError(list + ": cannot read the list file");
  if (pairs.empty()) throw EFileError(list + ": the list names no \"RESULT GT\" pair");
  return pairs;
}

// The JSON is indented by two spaces, ends with a newline and is handed whole to writeFileAtomic.
void writeJson(const std::string& path, const nlohmann::json& json) {
  // Paths that are not UTF-8 are written with replacement characters.
  utility::writeFileAtomic(
      path, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

void runEvaluate(const EvaluateOptions& options, std::ostream& out) {
  // The name "start" lets the front end spell the option as "--start" in the message.
  if (options.start < 0)
    throw EArgumentError("start", "must be 0 or more, not " + std::to_string(options.start));
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!options.list.empty()) {
    // A list replaces both positional arguments, so mixing them is an argument error (exit status
    // 2).
    if (!options.result.empty() || !options.gt.empty())
      throw EArgumentError("give either RESULT GT or --list, not both");
    pairs = readList(options.list);
  } else {
    if (options.result.empty() || options.gt.empty())
      throw EArgumentError("evaluate needs RESULT and GT (or --list FILE)");
    pairs.emplace_back(options.result, options.gt);
  }

  // Throws ECancelled when the shared flag is set. It is polled before each pair and once after
  // the last, so a cancel during the last evaluate still prevents all output.
  auto checkCancel = [&] {
    if (options.cancel != nullptr && options.cancel->load()) throw ECancelled();
  };
  std::vector<SequenceScores> scores;
  for (const auto& [result, gt] : pairs) {
    checkCancel();
    scores.push_back(evaluate(result, gt, options.start));
  }
  checkCancel();

  // A single pair gets the detailed table; a list, even of one line, gets the summary table with
  // its mean row.
  if (options.list.empty())
    out << sequenceTable(scores.front());
  else
    out << summaryTable(scores);
  // Flushed before the JSON is written, so the table has reached out even if that write throws.
  out.flush();

  if (!options.json.empty()) {
    nlohmann::json json;
    json["sequences"] = nlohmann::json::array();
    for (const SequenceScores& s : scores) json["sequences"].push_back(toJson(s));
    json["mean"] = meanJson(scores);
    writeJson(options.json, json);
  }
}

void addEvaluateCommand(CLI::App& app, const std::atomic<bool>* cancel) {
  // Shared ownership keeps the options alive after this function returns. CLI11 stores into these
  // fields during parsing, and the callback reads them later.
  auto options = std::make_shared<EvaluateOptions>();
  options->cancel = cancel;
  CLI::App* command = app.add_subcommand(
      "evaluate", "Score a result (track file, masks folder or OUTDIR) against ground-truth masks");
  command->add_option("RESULT", options->result,
                      "track file, folder of label masks, or OUTDIR of a run");
  command->add_option("GT", options->gt, "folder of ground-truth masks (PGM, PPM, PNG)");
  command->add_option("--start", options->start, "GT frame that is frame 0 of the result")
      ->capture_default_str();
  command->add_option("--json", options->json, "write the scores as JSON to this file");
  command->add_option("--list", options->list,
                      "file of \"RESULT GT\" lines: score each, then the mean");
  // The lambda holds its own copy of the shared pointer.
  command->callback([options] { runEvaluate(*options, std::cout); });
}

}  // namespace motionseg
