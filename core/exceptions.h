// Exceptions of the numeric containers, filters and image files.
//
// Every exception prints its diagnostic to standard error when it is
// constructed and is then thrown; the programs do not recover from them. They
// share the base EException so that a program's main can end with a clean
// non-zero exit status instead of an abort.
#ifndef CORE_EXCEPTIONS_H
#define CORE_EXCEPTIONS_H

#include <exception>
#include <string>

class EException : public std::exception {
 public:
  const char* what() const noexcept override { return mMessage.c_str(); }

  // Whether constructing an exception prints its message (on by default:
  // the core programs end with that line). Front ends that report every
  // error themselves, once, turn it off.
  static void setEcho(bool on);

 protected:
  // Prints message and a newline to standard error (while echo is on) and
  // keeps it for what().
  explicit EException(std::string message, bool echo = true);
  std::string mMessage;
};

class ETensorIncompatibleSize : public EException {
 public:
  ETensorIncompatibleSize(int a, int b, int c, int d);
};

class ETensor4DIncompatibleSize : public EException {
 public:
  ETensor4DIncompatibleSize(int a, int b, int c, int d, int e, int f);
};

class EIncompatibleMatrices : public EException {
 public:
  EIncompatibleMatrices(int a, int b, int c, int d);
};

class ENonquadraticMatrix : public EException {
 public:
  ENonquadraticMatrix(int a, int b);
};

class EInvalidFileFormat : public EException {
 public:
  explicit EInvalidFileFormat(const char* format);
  // The same message followed by ": " and the file's name.
  EInvalidFileFormat(const char* format, const std::string& name);
};

class EFilterNotAvailable : public EException {
 public:
  explicit EFilterNotAvailable(int size);
};

class EFilterIncompatibleSize : public EException {
 public:
  EFilterIncompatibleSize(int a, int b);
};

// A file that cannot be opened for reading: "File not found: <name>".
class EFileNotFound : public EException {
 public:
  explicit EFileNotFound(const std::string& name);
};

// A file whose contents are damaged (malformed header, sizes that do not fit,
// truncated data): names the file and the problem.
class EInvalidFileContent : public EException {
 public:
  EInvalidFileContent(const std::string& name, const std::string& problem);
};

// A container operation asked for something it does not support (for example
// a reduction that would enlarge an axis).
class EInvalidArgument : public EException {
 public:
  explicit EInvalidArgument(const std::string& problem);
};

// An output file that could not be written completely: "Could not write
// file <name>". No partial file is left under the name.
class EFileWriteFailed : public EException {
 public:
  explicit EFileWriteFailed(const std::string& name);
};

// Any other failure that ends the work, with the message as given. Code that
// has printed the message where its program prints it already (printed
// true) keeps it from being printed again.
class EFailure : public EException {
 public:
  explicit EFailure(std::string message, bool printed = false);
};

#endif  // CORE_EXCEPTIONS_H
