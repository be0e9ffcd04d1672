// Track file reader and the full record form: any text gives trajectories
// that keep the file's promises, or a refusal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tracking/track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(text);
    int length = 0;
    std::vector<NTrackFile::Trajectory> trajectories;
    const bool whole = NTrackFile::read(in, length, trajectories);
    // The header as announced: a whole read holds exactly the announced
    // trajectories of the announced length; a refused one keeps only those
    // read completely before the damage.
    std::istringstream header(text);
    int announcedLength = 0, announced = 0;
    const bool headed = static_cast<bool>(header >> announcedLength >> announced);
    if (whole && (!headed || length != announcedLength ||
                  trajectories.size() != static_cast<std::size_t>(announced)))
      __builtin_trap();
    if (!whole && headed && announced >= 0 &&
        trajectories.size() >= static_cast<std::size_t>(announced))
      __builtin_trap();
    if (!whole && (!headed || announced < 0) && !trajectories.empty()) __builtin_trap();
    for (const NTrackFile::Trajectory& t : trajectories)
      for (const NTrackFile::Point& p : t.points)
        if (NTrackFile::plausiblePoint(p.x, p.y, p.frame, length) &&
            !(std::isfinite(p.x) && std::isfinite(p.y)))
          __builtin_trap();
  }
  {
    std::istringstream in(text);
    CTrack track;
    if (track.readFromFile(in) && (track.mX.size() != track.mY.size() ||
                                   track.mX.size() != track.mFlowVariation.size()))
      __builtin_trap();
  }
  return 0;
}
