/*
 * Holds the single option table and the check of a run's options built from it. checkOptions walks
 * the table with std::visit, lets a value through untouched when it equals the member's
 * initialiser and the entry marks that initialiser as "not set", and otherwise applies the entry's
 * range check and, for strings, its list of choices. Rules linking several options (window against
 * overlap, regions against multicut, the merge syntax) follow the per-entry pass, so a bad single
 * value is reported first.
 */
#include "motionseg/options.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "clustering/merge_rule.h"
#include "motionseg/preset.h"

namespace motionseg {

const std::vector<OptionSpec>& optionTable() {
  using G = OptionGroup;
  using C = OptionCheck;
  // Built once on first call; its order is the order of the help text, and presetNames() is read
  // only at that first call.
  static const std::vector<OptionSpec> table = {
      {"start", &Options::start, "First frame to use (counted from 0)", G::kSelection,
       C::kNonNegative},
      {"frames", &Options::frames, "Number of frames", G::kSelection, C::kPositive, "to the end"},
      {"width", &Options::width,
       "Scale frames to this width; the height keeps the aspect ratio, rounded to even",
       G::kSelection, C::kPositive, "the stored size"},
      {"spacing", &Options::spacing, "Trajectory spacing in pixels", G::kParameter, C::kPositive},
      {"nu", &Options::nu, "Weight of the smoothness term of the clustering", G::kParameter,
       C::kNonNegative},
      {"regions", &Options::regions, "Number of clusters", G::kParameter, C::kPositive,
       "chosen automatically"},
      {"clustering", &Options::clustering,
       "multicut: minimum-cost multicut, which chooses the number of objects; spectral: spectral "
       "embedding and graph cut, as trajcluster",
       G::kParameter, C::kAny, nullptr, nullptr, {"multicut", "spectral"}},
      {"merge", &Options::merge,
       "Merging of neighbouring clusters: translation, affine (as trajcluster), affine:LIMIT or "
       "LIMIT, none",
       G::kParameter},
      {"window", &Options::window,
       "Cluster windows of this many frames (at least 2) apart and link their labels; 0, or a "
       "range of at most this many frames: the whole range as one graph",
       G::kParameter, C::kNonNegative},
      {"overlap", &Options::overlap, "Frames shared by consecutive windows (below the window)",
       G::kParameter, C::kNonNegative, "window / 4"},
      {"dense", &Options::dense, "Dense labels of every pixel", G::kParameter},
      {"lambda", &Options::lambda, "Data weight of the dense solver", G::kParameter,
       C::kPositive, nullptr, "lam"},
      {"iterations", &Options::iterations, "Iterations of the dense solver", G::kParameter,
       C::kPositive},
      {"preset", &Options::preset,
       "Speed and quality: accurate (the core programs' flow and dense solver) or fast (a "
       "cheaper flow schedule; the dense solver starts each frame from the one before along "
       "the flow and stops when its labelling settles, after at most a third of the iterations)",
       G::kSelection, C::kAny, nullptr, nullptr, presetNames()},
      {"threads", &Options::threads, "Threads; results do not depend on them", G::kThreads,
       C::kNonNegative, "OMP_NUM_THREADS or all cores"},
      {"flow-cache", &Options::flowCache, "Flow cache folder", G::kFlowCache, C::kAny,
       "OUTDIR/flow, none without an output folder"},
  };
  return table;
}

// "flow-cache" gives "flow_cache"; "lambda" has the explicit keyword "lam" because the name is not
// usable as a Python keyword.
std::string keywordOf(const OptionSpec& entry) {
  if (entry.keyword != nullptr) return entry.keyword;
  std::string keyword = entry.name;
  std::replace(keyword.begin(), keyword.end(), '-', '_');
  return keyword;
}

namespace {

template <class T>
bool passes(OptionCheck check, const T& value) {
  // bool is arithmetic but is excluded, so bools and strings pass every check; their validity
  // comes from choices or needs none.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    // Written so that NaN fails both.
    if (check == OptionCheck::kNonNegative) return value >= T(0);
    if (check == OptionCheck::kPositive) return value > T(0);
  }
  return true;
}

}  // namespace

void checkOptions(const Options& options) {
  // A default-constructed Options supplies the "not set" values: frames -1, width 0, regions -1,
  // overlap -1, which would otherwise fail their own checks (frames -1 against kPositive).
  static const Options defaults;
  for (const OptionSpec& entry : optionTable()) {
    std::visit(
        [&](auto member) {
          const auto& value = options.*member;
          if (entry.unset != nullptr && value == defaults.*member) return;
          std::ostringstream text;
          if (!passes(entry.check, value)) {
            // kNonNegative is the only other check that can fail, hence "0 or more"; spacing 0
            // yields "spacing must be positive, not 0", with the option name put first by
            // EArgumentError.
            text << "must be " << (entry.check == OptionCheck::kPositive ? "positive" : "0 or more")
                 << ", not " << value;
            throw EArgumentError(entry.name, text.str());
          }
          // Choices are checked only for string members; an empty choices list accepts any text,
          // as for merge and flow-cache.
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (!entry.choices.empty() &&
                std::find(entry.choices.begin(), entry.choices.end(), value) == entry.choices.end()) {
              text << "must be one of";
              for (const std::string& choice : entry.choices) text << " " << choice;
              text << ", not \"" << value << "\"";
              throw EArgumentError(entry.name, text.str());
            }
          }
        },
        entry.member);
  }
  // A window of 1 passes the non-negative check above, so it is refused here.
  if (options.window == 1) throw EArgumentError("window", "must be 0 (one graph) or at least 2 frames");
  // Overlap is tested only when windows are on; the default -1 was already skipped above and is
  // below any window. Window 4 with overlap 4 gives "must lie in 0 ... 3, not 4".
  if (options.window > 0 && options.overlap >= options.window)
    throw EArgumentError("overlap", "must lie in 0 ... " + std::to_string(options.window - 1) +
                                        ", not " + std::to_string(options.overlap));
  // Multicut chooses the number of objects from its costs; a count it would
  // ignore is refused rather than dropped.
  if (options.regions >= 2 && options.clustering == "multicut")
    throw EArgumentError("regions", "must be left out with multicut clustering, which chooses the number of "
                                    "objects itself (or give --clustering spectral)");
  // The parsed rule is discarded: parsing serves only to validate the text, and its
  // std::invalid_argument is reported as an EArgumentError naming merge.
  try {
    CMergeRule::parse(options.merge);
  } catch (const std::invalid_argument&) {
    throw EArgumentError("merge", "must be affine, affine:LIMIT (a number >= 0), translation or none, not \"" +
                                      options.merge + "\"");
  }
}

}  // namespace motionseg
