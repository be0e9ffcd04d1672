/*
 * Turns every entry of optionTable() whose group is among the requested ones into a CLI11 option
 * bound directly to the matching member of o, so parsing writes straight into Options. std::visit
 * dispatches on the member's type: a bool becomes a --name / --no-name pair whose help states its
 * current value, and any other type becomes a valued option carrying the entry's range and choice
 * validators.
 */
#include "motionseg/option_flags.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include <CLI/CLI.hpp>

namespace motionseg {

void addOptionFlags(CLI::App& command, Options& o, std::initializer_list<OptionGroup> groups) {
  for (const OptionSpec& entry : optionTable()) {
    if (std::find(groups.begin(), groups.end(), entry.group) == groups.end()) continue;
    const std::string flag = std::string("--") + entry.name;
    std::string help = entry.help;
    if (entry.unset != nullptr) help += std::string(" (default: ") + entry.unset + ")";
    std::visit(
        [&](auto member) {
          auto& value = o.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
            help += value ? " (default on)" : " (default off)";
            command.add_flag(flag + ",!--no-" + entry.name, value, help);
            return;
          } else {
            CLI::Option* option = command.add_option(flag, value, help);
            if (entry.check == OptionCheck::kNonNegative) option->check(CLI::NonNegativeNumber);
            if (entry.check == OptionCheck::kPositive) option->check(CLI::PositiveNumber);
            if (!entry.choices.empty()) option->check(CLI::IsMember(entry.choices));
            // The member's current value is captured as the shown default, so o must still hold
            // its initialisers when this runs; entries with unset text show that text instead.
            if (entry.unset == nullptr) option->capture_default_str();
          }
        },
        entry.member);
  }
}

}  // namespace motionseg
