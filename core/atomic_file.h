// Output files that appear complete or not at all.
//
// Every result file is written under a temporary name beside its final name
// ("<name>.part<pid>", same folder and so same file system) and renamed over
// the final name only when everything was written and the file was closed
// without error. A run killed halfway never leaves a final name holding a
// partial file, and a rerun finds only finished files. The process id in the
// temporary name keeps concurrent runs that share a folder (a flow cache used
// by several runs) from writing into one temporary.
//
// For tests only: MOTIONSEG_TEST_KILL_BEFORE="<file name>" kills the process
// (SIGKILL) when a file of that name is complete under its temporary name and
// about to be renamed: a run killed while it writes, at a known file.
#ifndef CORE_ATOMIC_FILE_H
#define CORE_ATOMIC_FILE_H

#include <fstream>
#include <string>

namespace utility {

class CAtomicFile {
 public:
  // Opens the temporary file for writing (binary); check ok() or stream().
  explicit CAtomicFile(std::string path);
  CAtomicFile(const CAtomicFile&) = delete;
  CAtomicFile& operator=(const CAtomicFile&) = delete;
  // Removes the temporary unless commit() succeeded.
  ~CAtomicFile();

  // True while the temporary is open and every write so far succeeded.
  bool ok() const { return static_cast<bool>(mOut); }
  std::ostream& stream() { return mOut; }
  const std::string& path() const { return mPath; }
  const std::string& temporaryPath() const { return mTemporary; }

  // Closes the temporary and renames it to the final name. Returns false
  // (and removes the temporary, leaving any older file of the final name as
  // it was) when a write, the close or the rename failed.
  bool commit();

 private:
  std::string mPath;
  std::string mTemporary;
  std::ofstream mOut;
  bool mDone = false;
};

// Writes bytes to path through CAtomicFile; false on any failure.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace utility

#endif  // CORE_ATOMIC_FILE_H
