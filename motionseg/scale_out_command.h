// The motionseg subcommands that split a run into units of work for other
// schedulers: flow, cluster, track, window, link, dense and assemble run one
// unit each, and plan
// writes the task lists that scripts/run-slurm.sh and
// scripts/run-parallel.sh run in order.
#ifndef MOTIONSEG_SCALE_OUT_COMMAND_H
#define MOTIONSEG_SCALE_OUT_COMMAND_H

#include <atomic>

namespace CLI {
class App;
}

namespace motionseg {

struct Options;

// --clustering, --merge and --method faithful (spectral clustering with the
// affine merge: the labels of trajcluster), for a run and for its units.
void addMethodOptions(CLI::App* command, Options& o);

// Registers the subcommands on app. Their callbacks throw EArgumentError or
// EFileError (or a media error) on failure, ECancelled once cancel is set.
void addScaleOutCommands(CLI::App& app, const std::atomic<bool>* cancel = nullptr);

}  // namespace motionseg

#endif  // MOTIONSEG_SCALE_OUT_COMMAND_H
