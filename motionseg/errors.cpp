/*
 * Rethrows a stored exception and catches it against a fixed list to give one ErrorKind and a
 * one-line message, which exitStatus then maps to the command line's status. Handlers are tried
 * top to bottom, so the specific types must stay above std::exception, which would otherwise claim
 * ECancelled, EArgumentError and EFileError as Other.
 */
#include "motionseg/errors.h"

#include <filesystem>
#include <ios>
#include <new>

#include "core/exceptions.h"
#include "media/image_io.h"

namespace motionseg {

// The pointer must hold an exception, since rethrowing an empty std::exception_ptr is undefined.
ErrorReport classifyError(std::exception_ptr error, const OptionSpelling& spell) {
  try {
    std::rethrow_exception(error);
  } catch (const ECancelled& e) {
    return {ErrorKind::Cancelled, e.what()};
  } catch (const EArgumentError& e) {
    // With a spelling, the message is rebuilt from its parts, e.g. option "spacing" and problem
    // "must be positive" give "--spacing must be positive" on the command line.
    if (e.option().empty() || !spell) return {ErrorKind::Argument, e.what()};
    return {ErrorKind::Argument, spell(e.option()) + " " + e.problem()};
  } catch (const EInvalidArgument& e) {
    return {ErrorKind::Argument, e.what()};
  } catch (const EFileError& e) {
    return {ErrorKind::File, e.what()};
  } catch (const media::EMediaError& e) {
    return {ErrorKind::File, e.what()};
  } catch (const EFileNotFound& e) {
    return {ErrorKind::File, e.what()};
  } catch (const EInvalidFileContent& e) {
    return {ErrorKind::File, e.what()};
  } catch (const EInvalidFileFormat& e) {
    return {ErrorKind::File, e.what()};
  } catch (const EFileWriteFailed& e) {
    return {ErrorKind::File, e.what()};
  } catch (const std::filesystem::filesystem_error& e) {
    return {ErrorKind::File, e.what()};
  } catch (const std::ios_base::failure& e) {
    return {ErrorKind::File, e.what()};
  } catch (const std::bad_alloc&) {
    return {ErrorKind::Other, "out of memory"};
  } catch (const std::exception& e) {
    return {ErrorKind::Other, e.what()};
  } catch (...) {
    return {ErrorKind::Other, "unknown error"};
  }
}

// Other, and any value outside the enum, falls through to status 1.
int exitStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Argument: return 2;
    case ErrorKind::File: return 3;
    case ErrorKind::Cancelled: return 4;
    case ErrorKind::Other: break;
  }
  return 1;
}

}  // namespace motionseg
