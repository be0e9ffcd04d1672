// The flow cache of a run: "ForwardFlowNNN.flo" and "BackwardFlowNNN.flo"
// of each frame pair beside "fingerprint.txt", which names the frames they
// were made from.
#ifndef MOTIONSEG_FLOW_CACHE_H
#define MOTIONSEG_FLOW_CACHE_H

#include <string>

#include "motionseg/run_state.h"

namespace motionseg {

class CProgress;

// Makes sure the cache holds flow of the frames with this fingerprint only.
// A cache made from other frames is never read: the default cache inside
// the output folder belongs to the run and is emptied (with the time records
// of its flow); a cache folder the caller named may be shared with other
// runs and is refused (EFileError).
void prepareFlowCache(const CRunPaths& paths, const std::string& fingerprint, CProgress& progress);

}  // namespace motionseg

#endif  // MOTIONSEG_FLOW_CACHE_H
