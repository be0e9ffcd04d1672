/*
 * Writes and reads two text forms: the full CTrack record and the track file of labelled
 * trajectories. writeToFile and readFromFile mirror each other field by field, and readFromFile
 * parses into locals before it commits anything. write counts the labelled tracks for the header,
 * then formats them with writeTrajectory in parallel blocks. It appends the block texts in vector
 * order, so the output equals one serial pass. The read overloads parse a track file into
 * Trajectory values and keep the trajectories completed before any damage.
 */
#include "tracking/track.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/utility.h"

// A new record is unlabelled and not stopped, with kNeighborCount neighbour slots holding index -1
// and offsets 1e9f.
CTrack::CTrack(int startX, int startY, int startFrame, int level)
    : mStartX(startX),
      mStartY(startY),
      mLabel(-1),
      mStartFrame(startFrame),
      mStopped(false),
      mLevel(level),
      mNeighborDX(kNeighborCount, 1e9f),
      mNeighborDY(kNeighborCount, 1e9f),
      mNeighbors(kNeighborCount, -1) {}

void CTrack::writeToFile(std::ostream& out) const {
  out << mStartX << ' ' << mStartY << '\n';
  // Only as many points as the shortest of the three vectors are written, so the count line always
  // matches the point lines after it.
  const size_t n = std::min({mX.size(), mY.size(), mFlowVariation.size()});
  out << n << '\n';
  for (size_t k = 0; k < n; ++k) out << mX[k] << ' ' << mY[k] << ' ' << mFlowVariation[k] << '\n';
  out << mLabel << ' ' << (mStopped ? 1 : 0) << ' ' << mLevel << ' ' << mStartFrame << '\n';
  out << mEmbedding.size() << '\n';
  for (int i = 0; i < mEmbedding.size(); ++i) out << mEmbedding(i) << ' ';
  out << '\n';
  // Neighbours go on one line as interleaved index, dx, dy triples with a trailing space, which is
  // the order readFromFile reads them back in.
  const int neighbors = std::min({mNeighbors.size(), mNeighborDX.size(), mNeighborDY.size()});
  out << neighbors << '\n';
  for (int j = 0; j < neighbors; ++j)
    out << mNeighbors(j) << ' ' << mNeighborDX(j) << ' ' << mNeighborDY(j) << ' ';
}

bool CTrack::readFromFile(std::istream& in) {
  // Everything is read into locals first and committed only when the whole
  // record was read, so damaged input never leaves a half-updated record.
  // Counts only bound loops; memory grows with the values actually read.
  int startX, startY, n;
  // A negative count is rejected here, before any loop, so it can never read as an empty list.
  if (!(in >> startX >> startY >> n) || n < 0) return false;
  std::vector<float> xs, ys, variation;
  for (int k = 0; k < n; ++k) {
    float x, y, v;
    if (!(in >> x >> y >> v)) return false;
    xs.push_back(x);
    ys.push_back(y);
    variation.push_back(v);
  }
  int label, stopped, level, startFrame;
  // The stopped flag must be exactly 0 or 1, because writeToFile writes nothing else.
  if (!(in >> label >> stopped >> level >> startFrame) || (stopped != 0 && stopped != 1))
    return false;
  int embeddingSize;
  if (!(in >> embeddingSize) || embeddingSize < 0) return false;
  std::vector<float> embedding;
  for (int i = 0; i < embeddingSize; ++i) {
    float e;
    if (!(in >> e)) return false;
    embedding.push_back(e);
  }
  int neighborCount;
  if (!(in >> neighborCount) || neighborCount < 0) return false;
  std::vector<int> neighbors;
  std::vector<float> dx, dy;
  for (int j = 0; j < neighborCount; ++j) {
    int nb;
    float a, b;
    if (!(in >> nb >> a >> b)) return false;
    neighbors.push_back(nb);
    dx.push_back(a);
    dy.push_back(b);
  }

  mStartX = startX;
  mStartY = startY;
  // Points are appended after any the record already holds. The embedding and neighbour vectors
  // are resized to the counts read and overwritten.
  mX.insert(mX.end(), xs.begin(), xs.end());
  mY.insert(mY.end(), ys.begin(), ys.end());
  mFlowVariation.insert(mFlowVariation.end(), variation.begin(), variation.end());
  mLabel = label;
  mStopped = stopped != 0;
  mLevel = level;
  mStartFrame = startFrame;
  mEmbedding.setSize(embeddingSize);
  std::copy(embedding.begin(), embedding.end(), mEmbedding.data());
  mNeighbors.setSize(neighborCount);
  mNeighborDX.setSize(neighborCount);
  mNeighborDY.setSize(neighborCount);
  std::copy(neighbors.begin(), neighbors.end(), mNeighbors.data());
  std::copy(dx.begin(), dx.end(), mNeighborDX.data());
  std::copy(dy.begin(), dy.end(), mNeighborDY.data());
  return true;
}

namespace NTrackFile {

void writeHeader(std::ostream& out, int sequenceLength, int labelled) {
  // out.flags(dec) replaces every format flag (fixed, showpos and so on) and returns the old ones,
  // which are restored below. This is why a caller's fixed notation neither shapes the file nor
  // gets lost.
  const std::ios::fmtflags flags = out.flags(std::ios::dec);
  out << sequenceLength << '\n' << labelled << '\n';
  out.flags(flags);
}

void writeTrajectory(std::ostream& out, const CTrack& t) {
  // Floats in the stream's default notation with 6 significant digits.
  const std::ios::fmtflags flags = out.flags(std::ios::dec);
  const std::streamsize precision = out.precision(6);
  const size_t n = std::min(t.mX.size(), t.mY.size());
  // The count includes the start point. Label 2 with two stored points writes "2 3".
  out << t.mLabel << ' ' << n + 1 << '\n';
  out << t.mStartX << ' ' << t.mStartY << ' ' << t.mStartFrame << '\n';
  for (size_t k = 0; k < n; ++k)
    out << t.mX[k] << ' ' << t.mY[k] << ' ' << t.mStartFrame + static_cast<int>(k) + 1 << '\n';
  out.flags(flags);
  out.precision(precision);
}

void write(std::ostream& out, int sequenceLength, const std::vector<CTrack>& tracks) {
  // The header count must match the trajectories written below, and both places use the same
  // mLabel >= 0 test.
  int labelled = 0;
  for (const CTrack& t : tracks)
    if (t.mLabel >= 0) ++labelled;
  writeHeader(out, sequenceLength, labelled);
  // Formatting the numbers is most of the work: blocks of trajectories are
  // formatted side by side, in the stream's locale, and written in order.
  // A round of blocks at a time bounds the text held.
  const std::size_t n = tracks.size(), block = 1024;
#ifdef _OPENMP
  const int threads = std::max(1, omp_get_max_threads());
#else
  const int threads = 1;  // readers built without OpenMP (the fuzzers)
#endif
  const std::size_t round = block * static_cast<std::size_t>(threads);
  std::vector<std::string> texts;
  for (std::size_t first = 0; first < n; first += round) {
    const std::size_t last = std::min(n, first + round);
    // Worked example: 7001 tracks and 3 threads give a round of 3072. The rounds start at 0, 3072
    // and 6144, and the last holds 857 tracks, which makes one block.
    const int blocks = static_cast<int>((last - first + block - 1) / block);
    texts.assign(blocks, std::string());
    std::vector<std::exception_ptr> errors(blocks);
#pragma omp parallel for schedule(static, 1) if (blocks > 1)
    for (int b = 0; b < blocks; ++b) {
      try {
        std::ostringstream text;
        // Each block's stream takes the output's locale, so decimal points and digit grouping
        // match a serial write.
        text.imbue(out.getloc());
        const std::size_t begin = first + b * block, end = std::min(last, begin + block);
        for (std::size_t i = begin; i < end; ++i)
          if (tracks[i].mLabel >= 0) writeTrajectory(text, tracks[i]);
        texts[b] = text.str();
      } catch (...) {
        // An exception must not leave the parallel region, so it is stored per block. After the
        // loop, the first failing block's exception is rethrown in block order, and nothing of
        // that round is written.
        errors[b] = std::current_exception();
      }
    }
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
    // Writing the texts in block order keeps the trajectories in vector order.
    for (const std::string& text : texts) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

bool read(std::istream& in, int& sequenceLength, std::vector<Trajectory>& trajectories) {
  // Clearing first means that on failure the vector holds only trajectories completed in this
  // call.
  trajectories.clear();
  int length, count;
  if (!(in >> length >> count) || count < 0) return false;
  // sequenceLength is set as soon as the header parses, even if a later trajectory fails.
  sequenceLength = length;
  for (int i = 0; i < count; ++i) {
    Trajectory t;
    int points;
    if (!(in >> t.label >> points) || points < 0) return false;
    for (int j = 0; j < points; ++j) {
      Point p;
      if (!(in >> p.x >> p.y >> p.frame)) return false;
      t.points.push_back(p);
    }
    // A trajectory is kept only after all its announced points were read.
    trajectories.push_back(std::move(t));
  }
  return true;
}

bool plausiblePoint(float x, float y, int frame, int sequenceLength) {
  // Comparisons with NaN are false, so a NaN coordinate fails this check.
  return frame >= 0 && frame < sequenceLength && std::fabs(x) <= kMaxCoordinate &&
         std::fabs(y) <= kMaxCoordinate;
}

bool read(const std::string& fileName, int& sequenceLength, std::vector<Trajectory>& trajectories) {
  std::ifstream in;
  // The file is opened only when utility::regularFileProblem reports nothing for the name.
  if (utility::regularFileProblem(fileName).empty()) in.open(fileName);
  if (!in.is_open() || !in) {
    // Cleared here as well, so a file that cannot be opened leaves the same empty result as
    // damaged input.
    trajectories.clear();
    return false;
  }
  return read(in, sequenceLength, trajectories);
}

}  // namespace NTrackFile
