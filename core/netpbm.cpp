// Binary Netpbm (P6 colour, P5 grey) reading and writing for the containers.
//
// The header parser follows the fixed layout our frames and pictures use (a
// magic line, optional comment lines right after it, the sizes, the maxval).
// Beyond that, every read is checked: a damaged header, sizes that overflow or
// exceed what the file holds, and truncated samples raise an error naming the
// file, and the target container is left untouched.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"
#include "core/utility.h"
#include "core/atomic_file.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool isBreak(int c) { return c == ' ' || c == '\n'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> samples;  // file order, interleaved
};

class HeaderReader {
 public:
  HeaderReader(FILE* f, const char* name) : mFile(f), mName(name) {}

  int next() { return std::getc(mFile); }

  // Reads the next byte and insists that the header goes on.
  int nextInHeader() {
    int c = std::getc(mFile);
    if (c == EOF) throw EInvalidFileContent(mName, "file ends inside the image header");
    return c;
  }

  // Reads a run of decimal digits whose first byte is c.
  int number(int c, const char* what) {
    if (!isDigit(c))
      throw EInvalidFileContent(mName, std::string("malformed image header: no ") + what);
    long long value = 0;
    while (isDigit(c)) {
      value = value * 10 + (c - '0');
      if (value > std::numeric_limits<int>::max())
        throw EInvalidFileContent(mName, std::string("image ") + what + " is too large");
      c = std::getc(mFile);
    }
    mAfterNumber = c;
    return static_cast<int>(value);
  }

  int afterNumber() const { return mAfterNumber; }

 private:
  FILE* mFile;
  std::string mName;
  int mAfterNumber = EOF;
};

bool isSpace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Reads a binary Netpbm file; greyOnly accepts "P5" only.
Image readNetpbm(const char* name, bool greyOnly) {
  const char* format = greyOnly ? "PGM" : "PPM";
  // Devices and FIFOs are refused before opening: /dev/zero would feed the
  // header parser forever and a FIFO would block the open.
  const std::string problem = utility::regularFileProblem(name);
  if (problem == "does not exist") throw EFileNotFound(name);
  if (!problem.empty()) throw EInvalidFileContent(name, problem);
  File file(std::fopen(name, "rb"));
  if (!file) throw EFileNotFound(name);
  FILE* f = file.get();
  HeaderReader in(f, name);

  int c;
  do {
    c = in.next();
  } while (c != 'P' && c != EOF);
  if (c == EOF) throw EInvalidFileFormat(format, name);
  c = in.next();
  Image image;
  if (c == '6' && !greyOnly)
    image.channels = 3;
  else if (c == '5')
    image.channels = 1;
  else
    throw EInvalidFileFormat(format, name);

  do {
    c = in.nextInHeader();
  } while (!isBreak(c));
  c = in.nextInHeader();
  while (c == '#') {
    do {
      c = in.nextInHeader();
    } while (c != '\n');
    c = in.nextInHeader();
  }
  while (c == '\n') c = in.nextInHeader();
  image.width = in.number(c, "width");
  c = in.afterNumber();
  // Only white space may separate the numbers: anything else means the
  // header is not what its numbers would suggest.
  while (isSpace(c)) c = in.nextInHeader();
  image.height = in.number(c, "height");
  c = in.afterNumber();
  while (isSpace(c)) c = in.nextInHeader();
  const int maxval = in.number(c, "maxval");
  // One byte per sample holds maxval 1 to 255; 16-bit files (256 to 65535)
  // would be misread as twice as many 8-bit samples.
  if (maxval == 0) throw EInvalidFileContent(name, "image maxval is 0");
  if (maxval > 255)
    throw EInvalidFileContent(name, "16-bit samples (maxval " + std::to_string(maxval) +
                                        ") are not supported");
  c = in.afterNumber();
  // The samples start after the maxval's line; anything but white space
  // before its end means a header of another layout ("7 255").
  while (c != '\n') {
    if (!isSpace(c)) throw EInvalidFileContent(name, "malformed image header: text after maxval");
    c = in.nextInHeader();
  }

  if (image.width <= 0 || image.height <= 0)
    throw EInvalidFileContent(name, "image has zero width or height");
  const std::uint64_t count =
      static_cast<std::uint64_t>(image.width) * image.height * image.channels;
  // Never allocate more than the file can hold.
  const long start = std::ftell(f);
  struct stat st;
  if (start >= 0 && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::uint64_t available =
        st.st_size > start ? static_cast<std::uint64_t>(st.st_size - start) : 0;
    if (available < count)
      throw EInvalidFileContent(name, "image data is truncated (" + std::to_string(available) +
                                          " of " + std::to_string(count) + " bytes)");
  }
  image.samples.resize(count);
  if (std::fread(image.samples.data(), 1, count, f) != count)
    throw EInvalidFileContent(name, "image data is truncated");
  return image;
}

// Truncation toward zero, then the low 8 bits; values that do not fit an int
// (and NaN) have no defined integer and are written as 0.
inline unsigned char toByte(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
  return static_cast<unsigned char>(static_cast<unsigned int>(static_cast<int>(v)));
}
inline unsigned char toByte(unsigned char v) { return v; }

// Writes header and samples under a temporary name, renamed when complete;
// a failed write leaves no picture behind and ends the run.
void writeFile(const char* name, const std::string& header, const std::vector<unsigned char>& body) {
  utility::CAtomicFile file(name);
  file.stream().write(header.data(), static_cast<std::streamsize>(header.size()));
  file.stream().write(reinterpret_cast<const char*>(body.data()),
                      static_cast<std::streamsize>(body.size()));
  if (!file.commit()) throw EFileWriteFailed(name);
}

std::string extension(const char* name) {
  const std::string s(name);
  const std::size_t dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

}  // namespace

template <>
void CTensor<float>::readFromPPM(const char* name) {
  Image image = readNetpbm(name, false);
  CTensor<float> result(image.width, image.height, image.channels);
  const std::size_t plane = static_cast<std::size_t>(image.width) * image.height;
  const unsigned char* s = image.samples.data();
  for (std::size_t i = 0; i < plane; ++i)
    for (int z = 0; z < image.channels; ++z) result.mData[i + plane * z] = *s++;
  *this = std::move(result);
}

template <>
void CTensor<float>::readFromPGM(const char* name) {
  Image image = readNetpbm(name, true);
  CTensor<float> result(image.width, image.height, 1);
  std::copy(image.samples.begin(), image.samples.end(), result.mData);
  *this = std::move(result);
}

template <>
void CTensor<float>::readFromImage(const char* name) {
  const std::string ext = extension(name);
  if (ext == "ppm" || ext == "PPM")
    readFromPPM(name);
  else if (ext == "pgm" || ext == "PGM")
    readFromPGM(name);
  else
    throw std::runtime_error("Image file format not supported");
}

template <class T>
void CTensor<T>::writeToPPM(const char* name) const {
  if (mZSize < 3)
    throw EInvalidArgument(std::string("writing ") + name + ": a PPM picture needs three planes");
  char header[64];
  std::snprintf(header, sizeof header, "%d %d \n255\n", mXSize, mYSize);
  const std::size_t plane = static_cast<std::size_t>(mXSize) * mYSize;
  std::vector<unsigned char> body(plane * 3);
  for (std::size_t i = 0; i < plane; ++i)
    for (int z = 0; z < 3; ++z) body[3 * i + z] = toByte(mData[i + plane * z]);
  writeFile(name, std::string("P6 \n") + header, body);
}

template <class T>
void CTensor<T>::writeToPGM(const char* name) const {
  const int z = mZSize > 0 ? mZSize : 0;
  const long rows = z > 0 ? static_cast<long>(std::floor(std::sqrt(static_cast<double>(z)))) : 0;
  const long columns = rows > 0 ? static_cast<long>(std::ceil(static_cast<double>(z) / rows)) : 0;
  char header[80];
  std::snprintf(header, sizeof header, "%ld %ld \n255\n", columns * mXSize, rows * mYSize);
  std::vector<unsigned char> body;
  body.reserve(static_cast<std::size_t>(columns * mXSize) * rows * mYSize);
  for (long r = 0; r < rows; ++r)
    for (int y = 0; y < mYSize; ++y)
      for (long c = 0; c < columns; ++c) {
        const long k = r * columns + c;
        for (int x = 0; x < mXSize; ++x)
          body.push_back(k < z ? toByte((*this)(x, y, static_cast<int>(k))) : 0);
      }
  writeFile(name, std::string("P5 \n") + header, body);
}

template <class T>
void CTensor<T>::writeToImage(const char* name) {
  const std::string ext = extension(name);
  if (ext == "ppm" || ext == "PPM")
    writeToPPM(name);
  else if (ext == "pgm" || ext == "PGM")
    writeToPGM(name);
  else
    throw std::runtime_error("Image file format not supported");
}

template <>
void CMatrix<float>::writeToPGM(const char* name) const {
  char header[64];
  std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", mXSize, mYSize);
  std::vector<unsigned char> body(size() > 0 ? static_cast<std::size_t>(size()) : 0);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = toByte(mData[i]);
  writeFile(name, header, body);
}

template <>
void CMatrix<float>::writeToImage(const char* name) {
  const std::string ext = extension(name);
  if (ext == "pgm" || ext == "PGM")
    writeToPGM(name);
  else
    throw std::runtime_error("Image file format not supported");
}

template void CTensor<float>::writeToPPM(const char*) const;
template void CTensor<unsigned char>::writeToPPM(const char*) const;
template void CTensor<float>::writeToPGM(const char*) const;
template void CTensor<unsigned char>::writeToPGM(const char*) const;
template void CTensor<float>::writeToImage(const char*);
template void CTensor<unsigned char>::writeToImage(const char*);
