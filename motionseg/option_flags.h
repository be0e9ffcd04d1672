// The options of optionTable() as flags of a command.
#ifndef MOTIONSEG_OPTION_FLAGS_H
#define MOTIONSEG_OPTION_FLAGS_H

#include <initializer_list>

#include "motionseg/options.h"

namespace CLI {
class App;
}

namespace motionseg {

// Adds the options of the given groups, bound to members of o. Options with
// a value default show it; the others say what their absence means. Bool
// options become --name / --no-name.
void addOptionFlags(CLI::App& command, Options& o, std::initializer_list<OptionGroup> groups);

}  // namespace motionseg

#endif  // MOTIONSEG_OPTION_FLAGS_H
