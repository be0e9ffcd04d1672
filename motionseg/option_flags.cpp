#include "motionseg/option_flags.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include <CLI/CLI.hpp>

namespace motionseg {

void addOptionFlags(CLI::App& command, Options& o, std::initializer_list<OptionGroup> groups) {
  for (const OptionSpec& spec : optionTable()) {
    if (std::find(groups.begin(), groups.end(), spec.group) == groups.end()) continue;
    const std::string flag = std::string("--") + spec.name;
    std::string help = spec.help;
    if (spec.unset != nullptr) help += std::string(" (default: ") + spec.unset + ")";
    std::visit(
        [&](auto member) {
          auto& value = o.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
            help += value ? " (default on)" : " (default off)";
            command.add_flag(flag + ",!--no-" + spec.name, value, help);
            return;
          } else {
            CLI::Option* option = command.add_option(flag, value, help);
            if (spec.check == OptionCheck::kNonNegative) option->check(CLI::NonNegativeNumber);
            if (spec.check == OptionCheck::kPositive) option->check(CLI::PositiveNumber);
            if (!spec.choices.empty()) option->check(CLI::IsMember(spec.choices));
            if (spec.unset == nullptr) option->capture_default_str();
          }
        },
        spec.member);
  }
}

}  // namespace motionseg
