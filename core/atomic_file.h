// Output files that appear complete or not at all.
//
// Every result file is written under a temporary name beside its final name
// (same folder and so same file system) and renamed over the final name only
// when everything was written and the file was closed without error. A run
// killed halfway never leaves a final name holding a partial file, and a
// rerun finds only finished files.
//
// The temporary name is "<name>.part-<host>-<pid>-<n>": host and process id
// keep processes that write into one shared folder (a flow cache used by
// several runs, two copies of one cluster task, on one machine or several)
// from sharing a temporary, and the per-process count n does the same for
// threads. Every writer of the toolkit goes through this file.
//
// For tests only: MOTIONSEG_TEST_KILL_BEFORE="<file name>" kills the process
// (SIGKILL) when a file of that name is complete under its temporary name and
// about to be renamed: a run killed while it writes, at a known file.
#ifndef CORE_ATOMIC_FILE_H
#define CORE_ATOMIC_FILE_H

#include <fstream>
#include <string>

namespace utility {

// The temporary of one writer of path: unique among all writers of path on
// all machines that share the folder.
std::string temporaryName(const std::string& path);

// A final name and its temporary, for writers that open the temporary
// themselves (C streams of the image codecs, the video muxer).
class CAtomicPath {
 public:
  explicit CAtomicPath(std::string path);
  CAtomicPath(const CAtomicPath&) = delete;
  CAtomicPath& operator=(const CAtomicPath&) = delete;
  // Removes the temporary unless commit() succeeded.
  ~CAtomicPath();

  const std::string& path() const { return mPath; }
  const std::string& temporaryPath() const { return mTemporary; }

  // Renames the (closed, complete) temporary to the final name. Returns
  // false and removes the temporary, leaving any older file of the final
  // name as it was, when the rename fails; errno tells why.
  bool commit();
  // Removes the temporary now.
  void discard();

 private:
  std::string mPath;
  std::string mTemporary;
  bool mDone = false;
};

// A binary output stream under a temporary name.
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
  const std::string& path() const { return mName.path(); }
  const std::string& temporaryPath() const { return mName.temporaryPath(); }

  // Closes the temporary and renames it to the final name. Returns false
  // (and removes the temporary, leaving any older file of the final name as
  // it was) when a write, the close or the rename failed.
  bool commit();

 private:
  CAtomicPath mName;
  std::ofstream mOut;
};

// Writes bytes to path through CAtomicFile; EFileWriteFailed (naming path)
// on any failure, and nothing is left under the temporary name.
void writeFileAtomic(const std::string& path, const std::string& bytes);

}  // namespace utility

#endif  // CORE_ATOMIC_FILE_H
