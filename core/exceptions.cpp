/*
 * Each exception formats its message once, in the constructor, and what() returns it. The base
 * constructor also prints it to standard error unless the subclass passes echo false or setEcho
 * has turned printing off for the whole process.
 */
#include "core/exceptions.h"

#include <atomic>
#include <iostream>
#include <sstream>
#include <utility>

namespace {
// Shared by every thread and every exception; atomic so that toggling it does not race with a
// concurrent construction.
std::atomic<bool> gEcho{true};
}  // namespace

void EException::setEcho(bool on) { gEcho.store(on); }

EException::EException(std::string message, bool echo) : mMessage(std::move(message)) {
  // Printing happens on construction, so an exception built but never thrown still prints.
  if (echo && gEcho.load()) std::cerr << mMessage << std::endl;
}

namespace {
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream s;
  (s << ... << args);
  return s.str();
}
}  // namespace

ETensorIncompatibleSize::ETensorIncompatibleSize(int a, int b, int c, int d)
    : EException(cat("Exception ETensorIncompatibleSize: x = ", a, ":", c, ", y = ", b, ":", d)) {}

ETensor4DIncompatibleSize::ETensor4DIncompatibleSize(int a, int b, int c, int d, int e, int f)
    : EException(cat("Exception ETensor4DIncompatibleSize: x = ", a, ":", d, ", y = ", b, ":", e,
                     ", z = ", c, ":", f)) {}

EIncompatibleMatrices::EIncompatibleMatrices(int a, int b, int c, int d)
    : EException(cat("Exception EIncompatibleMatrices: M1 = ", a, "x", b, "  M2 = ", c, "x", d)) {}

ENonquadraticMatrix::ENonquadraticMatrix(int a, int b)
    : EException(cat("Exception ENonquadarticMatrix: M = ", a, "x", b)) {}

EInvalidFileFormat::EInvalidFileFormat(const char* format)
    : EException(cat("Exception EInvalidFileFormat: File is not in ", format, " format")) {}

EInvalidFileFormat::EInvalidFileFormat(const char* format, const std::string& name)
    : EException(cat("Exception EInvalidFileFormat: File is not in ", format, " format: ", name)) {}

EFilterNotAvailable::EFilterNotAvailable(int size)
    : EException(cat("Exception EFilterNotAvailable: Mask size: ", size)) {}

EFilterIncompatibleSize::EFilterIncompatibleSize(int a, int b)
    : EException(cat("Exception EFilterIncompatibleSize: Initial container size: ", a,
                     "  Resulting container size: ", b)) {}

EFileNotFound::EFileNotFound(const std::string& name) : EException("File not found: " + name) {}

EInvalidFileContent::EInvalidFileContent(const std::string& name, const std::string& problem)
    : EException(cat("Exception EInvalidFileContent: ", name, ": ", problem)) {}

EInvalidArgument::EInvalidArgument(const std::string& problem)
    : EException("Exception EInvalidArgument: " + problem) {}

EFileWriteFailed::EFileWriteFailed(const std::string& name)
    : EException("Could not write file " + name) {}

// printed true becomes echo false, so the message is not printed a second time.
EFailure::EFailure(std::string message, bool printed) : EException(std::move(message), !printed) {}
