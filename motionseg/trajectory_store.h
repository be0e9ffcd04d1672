// The trajectories of a windowed range on disk, so that a long range is
// never held in memory as a whole: the tracker hands every trajectory over
// once it has stopped (and the running ones at the end), the writer appends
// it, and the windows, the links and the track file read back only the
// trajectories they need.
//
// The file holds the records in the order they were handed over; the store
// numbers them in the tracker's own order (start frame, then the grid's
// rows and columns, the order in which they were seeded), so every reader
// sees the trajectories as the tracker would have listed them.
#ifndef MOTIONSEG_TRAJECTORY_STORE_H
#define MOTIONSEG_TRAJECTORY_STORE_H

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "tracking/track.h"

namespace motionseg {

// Writes the file under a temporary name; commit() completes it.
// Points, flow variations, start point, start frame, level and the stopped
// flag are kept bit for bit (byte order of this machine). `stamp` names the
// frames and parameters the trajectories belong to.
class CTrajectoryWriter {
 public:
  CTrajectoryWriter(const std::string& path, const std::string& stamp);
  void add(const CTrack& track);
  // EFileWriteFailed naming the file when anything could not be written.
  void commit();
  std::uint64_t count() const { return mCount; }

 private:
  utility::CAtomicFile mFile;
  std::uint64_t mCount = 0;
};

class CTrajectoryStore {
 public:
  // False when the file is missing or was written for another stamp;
  // EFileError naming the file when it is damaged.
  bool open(const std::string& path, const std::string& stamp);

  std::size_t size() const { return mEntries.size(); }
  // First and last frame of trajectory i (its start and its last stored point).
  std::pair<int, int> span(std::size_t i) const {
    const Entry& e = mEntries[i];
    return {e.frame, e.frame + static_cast<int>(e.stored)};
  }
  // Trajectory i with its points (label -1); EFileError naming the file
  // when it cannot be read back.
  void read(std::size_t i, CTrack& track) const;

 private:
  struct Entry {
    std::uint64_t offset;  // of the record in the file
    std::uint64_t stored;  // stored points
    std::int32_t frame, y, x;
  };
  std::string mPath;
  mutable std::ifstream mIn;
  std::vector<Entry> mEntries;
};

}  // namespace motionseg

#endif  // MOTIONSEG_TRAJECTORY_STORE_H
