// The options of a run that the command line and the Python package both
// take, listed once. Each entry names an Options member; the program's
// flags, the Python keywords, their help, checks and the library's own
// check of a run's options all come from this table, and every default from
// the member's initialiser in Options. A new option is a member of Options
// and one line in optionTable() (options.cpp).
#ifndef MOTIONSEG_OPTIONS_H
#define MOTIONSEG_OPTIONS_H

#include <string>
#include <variant>
#include <vector>

#include "motionseg/pipeline.h"

namespace motionseg {

// Which commands take an option: the scale-out units take the groups their
// work depends on.
enum class OptionGroup {
  // Which frames and how their flow is made (the preset): identifies the
  // flow cache, so every unit, flow included, takes these.
  kSelection,
  kParameter,  // tracking, clustering and dense labelling
  kThreads,
  kFlowCache,
};

enum class OptionCheck { kAny, kNonNegative, kPositive };

struct OptionSpec {
  using Member = std::variant<int Options::*, float Options::*, bool Options::*,
                              std::string Options::*>;
  const char* name;  // the flag "--name"; the Python keyword with '-' as '_'
  Member member;
  const char* help;
  OptionGroup group;
  OptionCheck check = OptionCheck::kAny;
  // Non-null: the default means "not set" (None in Python) and this says
  // what happens then, e.g. "to the end". The check skips the default.
  const char* unset = nullptr;
  // The Python keyword where the name is not one (lambda).
  const char* keyword = nullptr;
  // String options: the accepted values (empty: any).
  std::vector<std::string> choices = {};
};

// In the order of the program's help.
const std::vector<OptionSpec>& optionTable();

// The Python keyword of an option.
std::string keywordOf(const OptionSpec& entry);

// Throws EArgumentError ("--name must be positive, not 0") when a value of
// options fails its option's check or is not one of its choices.
void checkOptions(const Options& options);

}  // namespace motionseg

#endif  // MOTIONSEG_OPTIONS_H
