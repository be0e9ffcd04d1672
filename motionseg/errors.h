// The errors of the pipeline API and the one classification of every error
// a run can end with: a bad argument, a file problem, a cancelled run, or any
// other failure. The command line turns the kinds into exit statuses 2, 3, 4
// and 1, the Python package into ValueError, OSError, KeyboardInterrupt and
// RuntimeError; both ask classifyError, so the two cannot drift apart.
#ifndef MOTIONSEG_ERRORS_H
#define MOTIONSEG_ERRORS_H

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace motionseg {

// Bad arguments or options. An error about one option names it as its field
// of Options ("spacing"); each front end spells it its own way ("--spacing",
// "spacing=") through classifyError.
class EArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  // what() is "<option> <problem>", e.g. "spacing must be positive".
  EArgumentError(const std::string& option, const std::string& problem)
      : std::invalid_argument(option + " " + problem), mOption(option), mProblem(problem) {}
  const std::string& option() const { return mOption; }  // empty: not about one option
  const std::string& problem() const { return mProblem; }

 private:
  std::string mOption;
  std::string mProblem;
};
// Files that cannot be read or written. Media errors (media::EMediaError) and
// the core's file exceptions are file errors too.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The run was cancelled through Options::cancel.
class ECancelled : public std::runtime_error {
 public:
  ECancelled() : std::runtime_error("cancelled") {}
};

enum class ErrorKind { Argument, File, Cancelled, Other };

struct ErrorReport {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // one line
};

// How a front end writes the name of an option of Options ("flowCache").
using OptionSpelling = std::function<std::string(const std::string& option)>;

// The kind and the message of error (which must hold an exception). Argument
// errors about one option name it as spell gives it (unchanged without
// spell).
ErrorReport classifyError(std::exception_ptr error, const OptionSpelling& spell = nullptr);

// The exit status of the command line: 2, 3, 4, 1.
int exitStatus(ErrorKind kind);

}  // namespace motionseg

#endif  // MOTIONSEG_ERRORS_H
