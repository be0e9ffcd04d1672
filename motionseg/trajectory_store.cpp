/*
 * Saves tracked trajectories to a binary file and reads them back one at a time. The writer writes
 * a header line, then the stamp with its 8-byte length, then one record per add(); commit()
 * appends an end tag with the record count and commits the atomic file. open() walks every record
 * once and checks it against the file size. It keeps only each record's offset, start, frame and
 * point count, and sorts these entries. read() later seeks to an entry's offset and decodes the
 * full record through the same stream that open() left open.
 */
#include "motionseg/trajectory_store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/exceptions.h"
#include "motionseg/errors.h"

namespace motionseg {

namespace {

const char kHeader[] = "motionseg trajectories 2\n";
// Every record starts with kRecord; the file ends with kEnd and the count.
constexpr std::uint8_t kRecord = 1, kEnd = 0;
// Tag, start x, y, frame, level, stopped flag, point count.
constexpr std::size_t kRecordHead = 1 + 4 * 4 + 1 + 8;

template <typename T>
void put(std::ostream& out, const T& value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
T take(const char*& at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  at += sizeof(T);
  return value;
}

}  // namespace

CTrajectoryWriter::CTrajectoryWriter(const std::string& path, const std::string& stamp) : mFile(path) {
  std::ostream& out = mFile.stream();
  out.write(kHeader, sizeof kHeader - 1);
  put(out, static_cast<std::uint64_t>(stamp.size()));
  out.write(stamp.data(), static_cast<std::streamsize>(stamp.size()));
}

void CTrajectoryWriter::add(const CTrack& t) {
  std::ostream& out = mFile.stream();
  // Only as many points as all three arrays hold are written, so the stored arrays always come
  // back with equal lengths.
  const std::size_t n = std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size()));
  put(out, kRecord);
  put(out, static_cast<std::int32_t>(t.mStartX));
  put(out, static_cast<std::int32_t>(t.mStartY));
  put(out, static_cast<std::int32_t>(t.mStartFrame));
  put(out, static_cast<std::int32_t>(t.mLevel));
  put(out, static_cast<std::uint8_t>(t.mStopped ? 1 : 0));
  put(out, static_cast<std::uint64_t>(n));
  if (n > 0)
    for (const std::vector<float>* v : {&t.mX, &t.mY, &t.mFlowVariation})
      out.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(n * sizeof(float)));
  ++mCount;
}

void CTrajectoryWriter::commit() {
  // The end tag and the count let open() tell a complete file from one cut short or with bytes
  // appended.
  put(mFile.stream(), kEnd);
  put(mFile.stream(), mCount);
  if (!mFile.commit()) throw EFileWriteFailed(mFile.path());
}

bool CTrajectoryStore::open(const std::string& path, const std::string& stamp) {
  mPath = path;
  mEntries.clear();
  mIn.close();
  mIn.clear();
  mIn.open(path, std::ios::binary);
  if (!mIn) return false;
  const EFileError damaged(path + ": the saved trajectories are damaged");
  mIn.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(mIn.tellg());
  mIn.seekg(0);
  // Reads n bytes at the current position or throws `damaged`.
  std::vector<char> buffer;
  auto readBytes = [&](std::size_t n) -> const char* {
    // At least one byte, so data() points into storage even when an empty stamp is read.
    buffer.resize(std::max<std::size_t>(n, 1));
    if (!mIn.read(buffer.data(), static_cast<std::streamsize>(n))) throw damaged;
    return buffer.data();
  };
  const std::size_t h = sizeof kHeader - 1;
  if (size < h + 8 || std::memcmp(readBytes(h), kHeader, h) != 0) throw damaged;
  const char* at = readBytes(8);
  const std::uint64_t stampSize = take<std::uint64_t>(at);
  // The stamp length is bounded by the bytes that follow before anything is read, so a corrupt
  // length cannot make the buffer grow past the file.
  if (stampSize > size - h - 8) throw damaged;
  if (stampSize != stamp.size() || std::memcmp(readBytes(stampSize), stamp.data(), stampSize) != 0) {
    mIn.close();
    return false;
  }
  std::uint64_t offset = h + 8 + stampSize;
  for (;;) {
    if (size - offset < 1) throw damaged;
    at = readBytes(1);
    const std::uint8_t tag = take<std::uint8_t>(at);
    if (tag == kEnd) {
      // Exactly the end tag and its 8-byte count may remain; any trailing byte counts as damage.
      if (size - offset != 9) throw damaged;
      at = readBytes(8);
      if (take<std::uint64_t>(at) != mEntries.size()) throw damaged;
      break;
    }
    if (size - offset < kRecordHead) throw damaged;
    at = readBytes(kRecordHead - 1);
    Entry e;
    e.offset = offset;
    e.x = take<std::int32_t>(at);
    e.y = take<std::int32_t>(at);
    e.frame = take<std::int32_t>(at);
    take<std::int32_t>(at);  // level
    const std::uint8_t stopped = take<std::uint8_t>(at);
    e.stored = take<std::uint64_t>(at);
    // The point count must fit the bytes left at 12 per point, and frame + stored must stay within
    // int so that span() cannot overflow.
    if (tag != kRecord || stopped > 1 || e.frame < 0 ||
        e.stored > (size - offset - kRecordHead) / (3 * sizeof(float)) ||
        e.frame + e.stored > static_cast<std::uint64_t>(INT32_MAX))
      throw damaged;
    offset += kRecordHead + 3 * sizeof(float) * e.stored;
    // Skips the points; read() fetches them later through the saved offset.
    mIn.seekg(static_cast<std::streamoff>(offset));
    mEntries.push_back(e);
  }
  // The tracker's order; the file position keeps equal keys (which the
  // tracker never writes) in a fixed order.
  std::stable_sort(mEntries.begin(), mEntries.end(), [](const Entry& a, const Entry& b) {
    if (a.frame != b.frame) return a.frame < b.frame;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
  return true;
}

void CTrajectoryStore::read(std::size_t i, CTrack& t) const {
  const Entry& e = mEntries.at(i);
  const EFileError damaged(mPath + ": the saved trajectories cannot be read back");
  char head[kRecordHead];
  // Clears eof or fail left by an earlier read, which would otherwise block the seek.
  mIn.clear();
  mIn.seekg(static_cast<std::streamoff>(e.offset));
  if (!mIn.read(head, kRecordHead)) throw damaged;
  const char* at = head + 1;
  const int x = take<std::int32_t>(at), y = take<std::int32_t>(at);
  const int frame = take<std::int32_t>(at), level = take<std::int32_t>(at);
  const bool stopped = take<std::uint8_t>(at) == 1;
  // Compared with the entry taken at open(), so a file changed since then is reported instead of
  // misread.
  if (take<std::uint64_t>(at) != e.stored || x != e.x || y != e.y || frame != e.frame) throw damaged;
  t = CTrack(x, y, frame, level);
  t.mStopped = stopped;
  const std::size_t n = static_cast<std::size_t>(e.stored);
  for (std::vector<float>* v : {&t.mX, &t.mY, &t.mFlowVariation}) {
    v->resize(n);
    if (n > 0 && !mIn.read(reinterpret_cast<char*>(v->data()), static_cast<std::streamsize>(n * sizeof(float))))
      throw damaged;
  }
}

}  // namespace motionseg
