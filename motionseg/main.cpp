// motionseg: one command from a video (or a folder of frames, or a ".bmf"
// list) to labelled trajectories, object masks, an overlay video and a
// summary. Arguments are translated into motionseg::Options; the work is
// done by the pipeline API.
//
//   motionseg INPUT -o OUTDIR [options]
//   motionseg <subcommand> ...
//
// Exit codes: 0 success; 1 any other failure; 2 bad arguments or usage;
// 3 a file that cannot be read or written; 4 cancelled (Ctrl-C, SIGTERM).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "core/exceptions.h"
#include "motionseg/errors.h"
#include "motionseg/evaluate_command.h"
#include "motionseg/option_flags.h"
#include "motionseg/pipeline.h"
#include "motionseg/scale_out_command.h"

namespace {

std::atomic<bool> gCancel{false};

extern "C" void onSignal(int signal) {
  gCancel.store(true);
  // A second signal ends the program at once.
  std::signal(signal, SIG_DFL);
}

// The command-line flag of an option of Options: "flowCache" is "--flow-cache".
std::string optionFlag(const std::string& option) {
  std::string flag = "--";
  for (char c : option) {
    if (c >= 'A' && c <= 'Z') {
      flag += '-';
      flag += static_cast<char>(c - 'A' + 'a');
    } else {
      flag += c;
    }
  }
  return flag;
}

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "motionseg: error: %s\n", message.c_str());
  return code;
}

void addSegmentOptions(CLI::App& app, motionseg::Options& o) {
  app.add_option("INPUT", o.input,
                 "Video file, folder of frames (.png .jpg .jpeg .ppm .pgm) or .bmf list");
  app.add_option("-o,--output", o.outDir, "Folder for the results");
  using G = motionseg::OptionGroup;
  motionseg::addOptionFlags(app, o, {G::kSelection, G::kParameter, G::kThreads, G::kFlowCache});
  app.add_flag("-q,--quiet", o.quiet, "No progress on standard error");
  motionseg::addMethodOptions(&app, o);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"motionseg: segments moving objects in a video into masks, an overlay video and "
               "a summary.\nOutputs in OUTDIR: tracks.dat, masks/NNNNN.png, points/NNNNN.png, "
               "overlay.mp4, summary.json.\nExit codes: 0 ok, 1 failure, 2 bad arguments, 3 file "
               "error, 4 cancelled.",
               "motionseg"};
  app.set_version_flag("--version", std::string("motionseg ") + motionseg::version());
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  // Every error ends in one line from the handlers below.
  EException::setEcho(false);

  motionseg::Options options;
  options.cancel = &gCancel;
  options.keepMasks = false;
  addSegmentOptions(app, options);

  // Subcommands are registered here: each module adds a subcommand whose
  // callback does its work and throws on error; the exit status is decided
  // below, in one place, for all of them.
  motionseg::addEvaluateCommand(app, &gCancel);
  motionseg::addScaleOutCommands(app, &gCancel);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      if (options.input.empty()) throw motionseg::EArgumentError("no INPUT given (see --help)");
      if (options.outDir.empty()) throw motionseg::EArgumentError("no output folder given: -o OUTDIR");
      motionseg::segment(options);
      if (!options.quiet) std::fprintf(stderr, "motionseg: results in %s\n", options.outDir.c_str());
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(2, e.what());
  } catch (...) {
    const motionseg::ErrorReport error =
        motionseg::classifyError(std::current_exception(), optionFlag);
    if (error.kind == motionseg::ErrorKind::Cancelled)
      return fail(4, "cancelled; finished parts are kept and a rerun continues from them");
    return fail(motionseg::exitStatus(error.kind), error.message);
  }
  return 0;
}
