// Video decoding and encoding through libavformat, libavcodec and libswscale.
//
// The libraries' own logging is silenced once per process: every problem
// reaches the caller as one EMediaError line instead. Paths are opened with
// the "file:" protocol only, so a name is never taken for a URL or a pipe.
#include "media/video.h"
#include "core/atomic_file.h"
#include "core/utility.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace media {

namespace {

void silentLog(void*, int, const char*, va_list) {}

void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(silentLog);
  });
}

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, text, sizeof text);
  return text;
}

using utility::lowerExtension;

bool tooManyPixels(long long width, long long height) {
  return width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels;
}

std::string sizeText(long long width, long long height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Rounded to nearest and clamped to 0..255; NaN becomes 0.
inline std::uint8_t clampByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

// Demuxer and decoder of the video stream of one open file.
struct CDecoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool flushed = false;  // the demuxer is exhausted and the decoder was told

  ~CDecoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  void open(const std::string& path) {
    // A FIFO would block the open, a device would never end.
    const std::string problem = utility::regularFileProblem(path);
    if (!problem.empty() && problem != "does not exist") throw EMediaError(path, problem);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path;
    int err = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) throw EMediaError(path, "cannot open video: " + averror(err));
    err = avformat_find_stream_info(format, nullptr);
    if (err < 0) throw EMediaError(path, "cannot read video: " + averror(err));
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND) throw EMediaError(path, "no video stream");
    if (stream < 0 || !decoder)
      throw EMediaError(path, "unsupported video codec (no decoder available)");
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    if (par->width <= 0 || par->height <= 0) throw EMediaError(path, "video frame size unknown");
    if (tooManyPixels(par->width, par->height))
      throw EMediaError(path, "video of " + sizeText(par->width, par->height) +
                                  " pixels is above the limit of " + std::to_string(kMaxPixels) +
                                  " pixels");
    codec = avcodec_alloc_context3(decoder);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!codec || !packet || !frame) throw EMediaError(path, "out of memory");
    err = avcodec_parameters_to_context(codec, par);
    if (err < 0) throw EMediaError(path, "unsupported video stream: " + averror(err));
    codec->pkt_timebase = format->streams[stream]->time_base;
    // Frames of another size later in the stream meet the same limit.
    codec->max_pixels = kMaxPixels;
    codec->thread_count = 0;
    err = avcodec_open2(codec, decoder, nullptr);
    if (err < 0) throw EMediaError(path, "cannot open the video decoder: " + averror(err));
  }

  // Next decoded frame into `frame`; false at the end of the stream.
  bool next(const std::string& path) {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) return true;
      if (err == AVERROR_EOF) return false;
      if (err != AVERROR(EAGAIN)) throw EMediaError(path, "corrupt video data: " + averror(err));
      if (flushed) return false;
      err = av_read_frame(format, packet);
      if (err == AVERROR_EOF) {
        flushed = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (err < 0) throw EMediaError(path, "cannot read video: " + averror(err));
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      if (packet->flags & AV_PKT_FLAG_CORRUPT) {
        av_packet_unref(packet);
        throw EMediaError(path, "corrupt or truncated video data");
      }
      err = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (err < 0 && err != AVERROR(EAGAIN))
        throw EMediaError(path, "corrupt video data: " + averror(err));
    }
  }
};

}  // namespace

bool isVideoFile(const std::string& path) {
  static const char* const kExtensions[] = {"mp4", "avi", "mov", "mkv",  "webm",
                                            "m4v", "mpg", "mpeg", "wmv", "flv"};
  const std::string ext = lowerExtension(path);
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

// ---- CVideoReader -----------------------------------------------------------

namespace {

// Quarter turns clockwise that show the stream upright, from the display
// matrix phones store (0 when there is none or it is not a multiple of 90
// degrees; mirroring is not applied).
int uprightTurns(const AVStream* st) {
  const std::uint8_t* matrix = nullptr;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 100)
  const AVPacketSideData* side =
      av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX);
  if (side && side->size >= 9 * sizeof(std::int32_t)) matrix = side->data;
#else
  std::size_t size = 0;
  matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (size < 9 * sizeof(std::int32_t)) matrix = nullptr;
#endif
  if (!matrix) return 0;
  std::int32_t m[9];
  std::memcpy(m, matrix, sizeof m);
  // The matrix turns counterclockwise by this angle to display.
  const double angle = av_display_rotation_get(m);
  if (!std::isfinite(angle)) return 0;
  const long clockwise = std::lround(-angle);
  if (clockwise % 90 != 0) return 0;
  return static_cast<int>(((clockwise / 90) % 4 + 4) % 4);
}

}  // namespace

struct CVideoReader::Impl {
  std::string path;
  int scaleWidth = 0;
  std::unique_ptr<CDecoder> dec;
  SwsContext* sws = nullptr;
  int swsSpace = -1;
  int swsRange = -1;
  int width = 0, height = 0;  // as delivered: upright and scaled
  int turns = 0;  // quarter turns clockwise that make a stored frame upright
  double rate = 0.0;
  std::int64_t count = -1;
  std::int64_t position = 0;
  bool pending = false;  // dec->frame holds the frame the next read delivers
  std::int64_t lastStamp = AV_NOPTS_VALUE;  // of the last decoded frame
  bool atEnd = false;
  // Presentation timestamps of the video packets in order, built on the
  // first long seek; empty when some packet has none.
  bool indexed = false;
  std::vector<std::int64_t> index;
  std::vector<std::uint8_t> rgb;
  int rgbLine = 0;

  ~Impl() { sws_freeContext(sws); }

  void reopen() {
    dec = std::make_unique<CDecoder>();
    dec->open(path);
    position = 0;
    pending = false;
    atEnd = false;
    lastStamp = AV_NOPTS_VALUE;
  }

  bool decode() {
    if (pending) {
      pending = false;
      return true;
    }
    if (atEnd) return false;
    if (!dec->next(path)) {
      atEnd = true;
      checkComplete();
      return false;
    }
    lastStamp = dec->frame->best_effort_timestamp;
    return true;
  }

  // Demuxers of some containers end quietly where a file was cut off: the
  // stream then stops well before the duration its header announces.
  void checkComplete() const {
    const AVStream* st = dec->format->streams[dec->stream];
    if (lastStamp == AV_NOPTS_VALUE) return;
    double duration = -1.0;
    if (st->duration > 0)
      duration = st->duration * av_q2d(st->time_base);
    else if (dec->format->nb_streams == 1 && dec->format->duration > 0)
      duration = dec->format->duration / static_cast<double>(AV_TIME_BASE);
    if (duration <= 0.0) return;
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const double period = rate > 0.0 ? 1.0 / rate : 0.0;
    const double end = (lastStamp - start) * av_q2d(st->time_base) + period;
    if (end < 0.9 * duration && duration - end > 2.0 * period) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "video ends at %.2f s of the %.2f s its header announces (truncated?)", end,
                    duration);
      throw EMediaError(path, text);
    }
  }

  void buildIndex() {
    indexed = true;
    CDecoder scan;
    scan.open(path);
    std::vector<std::int64_t> stamps;
    AVPacket* packet = scan.packet;
    for (;;) {
      const int err = av_read_frame(scan.format, packet);
      if (err == AVERROR_EOF) break;
      if (err < 0) return;  // the sequential fallback reports the damage
      if (packet->stream_index == scan.stream && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
        if (packet->pts == AV_NOPTS_VALUE) {
          av_packet_unref(packet);
          return;
        }
        stamps.push_back(packet->pts);
      }
      av_packet_unref(packet);
    }
    std::sort(stamps.begin(), stamps.end());
    if (std::adjacent_find(stamps.begin(), stamps.end()) != stamps.end()) return;
    index = std::move(stamps);
  }

  // Decodes and drops frames until `frame` is next.
  void skipTo(std::int64_t frame) {
    while (position < frame) {
      if (!decode()) {
        position = frame;
        return;
      }
      ++position;
    }
  }

  // Seeks the demuxer to the key frame before the timestamp and decodes up
  // to it; false when the landing frame is not the one the index names.
  bool seekByTimestamp(std::int64_t frame) {
    const std::int64_t target = index[static_cast<std::size_t>(frame)];
    if (av_seek_frame(dec->format, dec->stream, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(dec->codec);
    dec->flushed = false;
    pending = false;
    atEnd = false;
    while (dec->next(path)) {
      const std::int64_t stamp = dec->frame->best_effort_timestamp;
      if (stamp == AV_NOPTS_VALUE) return false;
      if (stamp < target) continue;
      if (stamp > target) return false;
      pending = true;
      lastStamp = stamp;
      position = frame;
      return true;
    }
    return false;
  }

  void convert(CTensor<float>& out) {
    const AVFrame* f = dec->frame;
    // Accurate and bit-exact: the same frames on every CPU, whatever SIMD
    // paths the library would otherwise pick.
    // Scaled in the stored orientation, turned upright while copying out.
    const int sw = turns % 2 ? height : width, sh = turns % 2 ? width : height;
    SwsContext* next = sws_getCachedContext(
        sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), sw, sh,
        AV_PIX_FMT_RGB24, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT,
        nullptr, nullptr, nullptr);
    if (!next) throw EMediaError(path, "unsupported video pixel format");
    // Matrix and range as the stream states them (BT.601 when it does not).
    // A damaged stream can leave values outside the enumerations: read them
    // as plain integers and treat anything unknown as unstated.
    int space = 0;
    int range = 0;
    static_assert(sizeof(space) == sizeof(f->colorspace) && sizeof(range) == sizeof(f->color_range),
                  "colour enumerations are int-sized");
    std::memcpy(&space, &f->colorspace, sizeof(space));
    std::memcpy(&range, &f->color_range, sizeof(range));
    if (space == AVCOL_SPC_UNSPECIFIED || space < 0 || space >= AVCOL_SPC_NB) space = SWS_CS_DEFAULT;
    if (range < 0 || range >= AVCOL_RANGE_NB) range = AVCOL_RANGE_UNSPECIFIED;
    if (next != sws || space != swsSpace || range != swsRange) {
      sws = next;
      swsSpace = space;
      swsRange = range;
      int* invTable = nullptr;
      int* table = nullptr;
      int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(sws, &invTable, &srcRange, &table, &dstRange, &brightness,
                                   &contrast, &saturation) >= 0) {
        srcRange = range == AVCOL_RANGE_JPEG || srcRange;
        sws_setColorspaceDetails(sws, sws_getCoefficients(space), srcRange, table, dstRange,
                                 brightness, contrast, saturation);
      }
    }
    rgbLine = (sw * 3 + 63) & ~63;
    rgb.resize(static_cast<std::size_t>(rgbLine) * sh);
    std::uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int dstLine[4] = {rgbLine, 0, 0, 0};
    if (sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstLine) != sh)
      throw EMediaError(path, "cannot convert a video frame");
    if (out.xSize() != width || out.ySize() != height || out.zSize() != 3)
      out.setSize(width, height, 3);
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    float* o = out.data();
    // Output pixel (x, y) comes from stored pixel (sx, sy) = (x0, y0) + x dx + y dy.
    int x0 = 0, y0 = 0, xdx = 1, ydx = 0, xdy = 0, ydy = 1;
    switch (turns) {
      case 1: x0 = 0, y0 = sh - 1, xdx = 0, ydx = -1, xdy = 1, ydy = 0; break;
      case 2: x0 = sw - 1, y0 = sh - 1, xdx = -1, ydx = 0, xdy = 0, ydy = -1; break;
      case 3: x0 = sw - 1, y0 = 0, xdx = 0, ydx = 1, xdy = -1, ydy = 0; break;
      default: break;
    }
    for (int y = 0; y < height; ++y) {
      const std::size_t row = static_cast<std::size_t>(width) * y;
      int sx = x0 + y * xdy, sy = y0 + y * ydy;
      for (int x = 0; x < width; ++x, sx += xdx, sy += ydx) {
        const std::uint8_t* s = rgb.data() + static_cast<std::size_t>(rgbLine) * sy + 3 * sx;
        o[row + x] = s[0];
        o[plane + row + x] = s[1];
        o[2 * plane + row + x] = s[2];
      }
    }
  }
};

CVideoReader::CVideoReader(const std::string& path, int scaleWidth) : mImpl(new Impl) {
  quietLibav();
  Impl& m = *mImpl;
  m.path = path;
  if (scaleWidth < 0)
    throw EMediaError(path, "scale width " + std::to_string(scaleWidth) + " is negative");
  m.reopen();
  const AVStream* st = m.dec->format->streams[m.dec->stream];
  m.turns = uprightTurns(st);
  const int w = m.turns % 2 ? st->codecpar->height : st->codecpar->width;
  const int h = m.turns % 2 ? st->codecpar->width : st->codecpar->height;
  if (scaleWidth == 0) {
    m.width = w;
    m.height = h;
  } else {
    const long long scaled = std::llround(static_cast<double>(h) * scaleWidth / (2.0 * w)) * 2;
    if (tooManyPixels(scaleWidth, std::max(2LL, scaled)))
      throw EMediaError(path, "scaled video of " + sizeText(scaleWidth, scaled) +
                                  " pixels is above the limit of " + std::to_string(kMaxPixels) +
                                  " pixels");
    m.width = scaleWidth;
    m.height = static_cast<int>(std::max(2LL, scaled));
  }
  const AVRational rate = av_guess_frame_rate(m.dec->format, const_cast<AVStream*>(st), nullptr);
  m.rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
  m.count = st->nb_frames > 0 ? st->nb_frames : -1;
}

CVideoReader::~CVideoReader() = default;

int CVideoReader::width() const { return mImpl->width; }
int CVideoReader::height() const { return mImpl->height; }
double CVideoReader::frameRate() const { return mImpl->rate; }
std::int64_t CVideoReader::frameCount() const { return mImpl->count; }
std::int64_t CVideoReader::position() const { return mImpl->position; }

void CVideoReader::seek(std::int64_t frame) {
  Impl& m = *mImpl;
  if (frame < 0) throw EMediaError(m.path, "cannot seek to frame " + std::to_string(frame));
  if (frame == m.position) return;
  // Short hops forward decode through; anything else jumps.
  constexpr std::int64_t kDecodeAhead = 16;
  if (frame > m.position && frame - m.position <= kDecodeAhead) {
    m.skipTo(frame);
    return;
  }
  if (!m.indexed) m.buildIndex();
  if (!m.index.empty()) {
    if (frame >= static_cast<std::int64_t>(m.index.size())) {
      // Past the end: nothing to decode.
      m.pending = false;
      m.atEnd = true;
      m.position = frame;
      return;
    }
    if (m.seekByTimestamp(frame)) return;
  }
  // Timestamps do not identify frames here: count them from the start.
  m.reopen();
  m.skipTo(frame);
}

std::vector<double> CVideoReader::frameTimes() {
  Impl& m = *mImpl;
  if (!m.indexed) m.buildIndex();
  std::vector<double> times;
  if (m.index.empty()) return times;
  const double unit = av_q2d(m.dec->format->streams[m.dec->stream]->time_base);
  times.reserve(m.index.size());
  for (std::int64_t stamp : m.index) times.push_back(static_cast<double>(stamp - m.index[0]) * unit);
  return times;
}

bool CVideoReader::read(CTensor<float>& frame) {
  Impl& m = *mImpl;
  if (!m.decode()) return false;
  m.convert(frame);
  ++m.position;
  return true;
}

// ---- CVideoWriter -----------------------------------------------------------

struct CVideoWriter::Impl {
  std::string path;
  std::unique_ptr<utility::CAtomicPath> output;  // written under its temporary name
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int width = 0, height = 0;
  std::int64_t nextPts = 0;
  std::int64_t lastPts = -1;
  double lastSeconds = 0.0;  // time of the last frame
  bool fileOpen = false;
  bool closed = false;
  std::vector<std::uint8_t> rgb;

  void setup(const std::string& destination, int frameWidth, int frameHeight, double frameRate,
             VideoCodec choice, bool variableRate);

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (format) {
      if (fileOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Sends one frame (or the end, for nullptr) and writes what comes out.
  void encode(AVFrame* f) {
    int err = avcodec_send_frame(codec, f);
    if (err < 0) throw EMediaError(path, "cannot encode video: " + averror(err));
    for (;;) {
      err = avcodec_receive_packet(codec, packet);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) throw EMediaError(path, "cannot encode video: " + averror(err));
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      err = av_interleaved_write_frame(format, packet);
      if (err < 0) throw EMediaError(path, "cannot write video: " + averror(err));
    }
  }

  void put(const CTensor<float>& image, std::int64_t pts) {
    if (closed) throw EMediaError(path, "video is already closed");
    if (image.xSize() != width || image.ySize() != height ||
        (image.zSize() != 3 && image.zSize() != 1))
      throw EMediaError(path, "frame of " + sizeText(image.xSize(), image.ySize()) + "x" +
                                  std::to_string(image.zSize()) + " does not match the video's " +
                                  sizeText(width, height) + "x3");
    if (pts <= lastPts)
      throw EMediaError(path, "frame times must increase (frame " + std::to_string(pts) +
                                  " after " + std::to_string(lastPts) + ")");
    // Interleaved RGB.
    const int line = width * 3;
    // The converter's vector loads read up to 64 bytes past the last row:
    // zeros there, not whatever the heap held, which changed the video.
    rgb.resize(static_cast<std::size_t>(line) * height + 64);
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    const int planes = image.zSize();
    const float* in = image.data();
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = rgb.data() + static_cast<std::size_t>(line) * y;
      for (int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        for (int c = 0; c < 3; ++c)
          row[3 * x + c] = clampByte(in[i + (planes == 3 ? plane * c : 0)]);
      }
    }
    int err = av_frame_make_writable(frame);
    if (err < 0) throw EMediaError(path, "cannot encode video: " + averror(err));
    const std::uint8_t* src[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int srcLine[4] = {line, 0, 0, 0};
    sws_scale(sws, src, srcLine, 0, height, frame->data, frame->linesize);
    frame->pts = pts;
    lastPts = pts;
    encode(frame);
  }
};

namespace {

const AVCodec* chooseEncoder(const std::string& path, const AVOutputFormat* container,
                             VideoCodec codec) {
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  const AVCodec* mpeg4 = avcodec_find_encoder_by_name("mpeg4");
  switch (codec) {
    case VideoCodec::FFV1: {
      const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_FFV1);
      if (!c) throw EMediaError(path, "no FFV1 encoder available");
      return c;
    }
    case VideoCodec::H264:
      if (!h264) throw EMediaError(path, "no H.264 encoder available");
      return h264;
    case VideoCodec::MPEG4:
      if (!mpeg4) throw EMediaError(path, "no MPEG-4 encoder available");
      return mpeg4;
    case VideoCodec::Auto:
      break;
  }
  if (h264 && avformat_query_codec(container, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1)
    return h264;
  if (!mpeg4) throw EMediaError(path, "no H.264 or MPEG-4 encoder available");
  return mpeg4;
}

}  // namespace

// Everything a writer needs before its file is opened: container, encoder
// and an open encoder context. Checking a writer builds the same and drops
// it, so whatever would refuse the frames is found before they are made.
void CVideoWriter::Impl::setup(const std::string& destination, int frameWidth, int frameHeight,
                               double frameRate, VideoCodec choice, bool variableRate) {
  path = destination;
  if (frameWidth <= 0 || frameHeight <= 0 || tooManyPixels(frameWidth, frameHeight))
    throw EMediaError(path, "cannot write a video of " + sizeText(frameWidth, frameHeight) +
                                " pixels");
  if (!(frameRate > 0.0 && frameRate <= kMaxFrameRate))
    throw EMediaError(path, "frame rate " + std::to_string(frameRate) + " is not in (0, " +
                                std::to_string(static_cast<long long>(kMaxFrameRate)) + "]");
  const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
  if (!container)
    throw EMediaError(path, "unknown video container (use for instance .mp4, .mkv or .avi)");
  const AVCodec* encoder = chooseEncoder(path, container, choice);
  if (avformat_query_codec(container, encoder->id, FF_COMPLIANCE_NORMAL) != 1)
    throw EMediaError(path, std::string("the container cannot hold ") + encoder->long_name +
                                " video");
  int err = avformat_alloc_output_context2(&format, container, nullptr, nullptr);
  if (err < 0) throw EMediaError(path, "cannot create the video: " + averror(err));
  codec = avcodec_alloc_context3(encoder);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!codec || !frame || !packet) throw EMediaError(path, "out of memory");

  // FFV1 stores RGB at any size. H.264 needs even sizes for 4:2:0 and can
  // crop only whole chroma samples, so an odd size is stored as 4:4:4 and
  // comes back exactly as large as it was given; MPEG-4 Part 2 takes odd
  // sizes in 4:2:0.
  const bool lossless = encoder->id == AV_CODEC_ID_FFV1;
  const bool odd = (frameWidth | frameHeight) & 1;
  const AVPixelFormat pixels = lossless                                   ? AV_PIX_FMT_BGR0
                               : odd && encoder->id == AV_CODEC_ID_H264 ? AV_PIX_FMT_YUV444P
                                                                          : AV_PIX_FMT_YUV420P;
  width = frameWidth;
  height = frameHeight;
  // MPEG-4 Part 2 allows time base denominators up to 65535. Frames at
  // irregular times count in 1/60000 s (a whole number of ticks for the
  // common rates, 24 to 60 and their 1000/1001 variants) unless the rate is
  // so high that a frame period would be under ten ticks.
  const AVRational rate = av_d2q(frameRate, frameRate <= 65535.0 ? 65535 : INT_MAX);
  constexpr int kVariableTicks = 60000;
  const AVRational timeBase = variableRate && frameRate <= kVariableTicks / 10.0
                                  ? AVRational{1, kVariableTicks}
                                  : av_inv_q(rate);
  if (encoder->id == AV_CODEC_ID_MPEG4 && timeBase.den > 65535)
    throw EMediaError(path, "MPEG-4 video cannot hold " + std::to_string(frameRate) +
                                " frames per second (at most 65535)");
  codec->width = width;
  codec->height = height;
  codec->pix_fmt = pixels;
  codec->time_base = timeBase;
  codec->framerate = rate;
  if (!lossless) {
    codec->gop_size = std::max(1, static_cast<int>(std::lround(2.0 * frameRate)));
    codec->color_range = AVCOL_RANGE_MPEG;
    codec->colorspace = AVCOL_SPC_SMPTE170M;
  }
  if (encoder->id == AV_CODEC_ID_H264) {
    av_opt_set(codec->priv_data, "crf", "18", 0);
  } else if (encoder->id == AV_CODEC_ID_MPEG4) {
    codec->flags |= AV_CODEC_FLAG_QSCALE;
    codec->global_quality = FF_QP2LAMBDA * 2;
  }
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // One encoder thread: with more, the encoded bytes depend on the number
  // of cores and on what ran before in the process, and the same frames
  // must give the same file on every machine.
  codec->thread_count = 1;
  err = avcodec_open2(codec, encoder, nullptr);
  if (err < 0) throw EMediaError(path, "cannot open the video encoder: " + averror(err));
  stream = avformat_new_stream(format, nullptr);
  if (!stream) throw EMediaError(path, "out of memory");
  err = avcodec_parameters_from_context(stream->codecpar, codec);
  if (err < 0) throw EMediaError(path, "cannot create the video: " + averror(err));
  stream->time_base = codec->time_base;
  stream->avg_frame_rate = rate;

  frame->format = pixels;
  frame->width = width;
  frame->height = height;
  err = av_frame_get_buffer(frame, 0);
  if (err < 0) throw EMediaError(path, "out of memory");
  sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, pixels,
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
  if (!sws) throw EMediaError(path, "cannot convert frames for the encoder");
  // swscale's RGB to YUV default is the limited-range BT.601 the stream is
  // labelled with.
}

CVideoWriter::CVideoWriter(const std::string& path, int width, int height, double frameRate,
                           VideoCodec codec, bool variableRate)
    : mImpl(new Impl) {
  quietLibav();
  Impl& m = *mImpl;
  m.setup(path, width, height, frameRate, codec, variableRate);
  m.output = std::make_unique<utility::CAtomicPath>(path);
  const std::string url = "file:" + m.output->temporaryPath();
  int err = avio_open2(&m.format->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (err < 0) throw EMediaError(path, "cannot write: " + averror(err));
  m.fileOpen = true;
  err = avformat_write_header(m.format, nullptr);
  if (err < 0) throw EMediaError(path, "cannot write the video header: " + averror(err));
  // Some containers count time in coarser ticks of their own (AVI, Matroska
  // 1 ms): frames closer than a tick could not be stored.
  if (av_q2d(m.stream->time_base) > 1.0 / frameRate)
    throw EMediaError(path, "the container cannot hold " + std::to_string(frameRate) +
                                " frames per second (use .mp4)");
}

void CVideoWriter::check(const std::string& path, int width, int height, double frameRate,
                         VideoCodec codec, bool variableRate) {
  quietLibav();
  Impl m;
  m.setup(path, width, height, frameRate, codec, variableRate);
}

CVideoWriter::~CVideoWriter() = default;

void CVideoWriter::write(const CTensor<float>& frame) {
  Impl& m = *mImpl;
  m.put(frame, std::max(m.nextPts, m.lastPts + 1));
  m.lastSeconds = static_cast<double>(m.lastPts) * av_q2d(m.codec->time_base);
  m.nextPts = m.lastPts + 1;
}

void CVideoWriter::write(const CTensor<float>& frame, double seconds) {
  Impl& m = *mImpl;
  if (!std::isfinite(seconds) || seconds < 0.0)
    throw EMediaError(m.path, "frame time " + std::to_string(seconds) + " is not valid");
  if (m.lastPts >= 0 && seconds <= m.lastSeconds)
    throw EMediaError(m.path, "frame times must increase (" + std::to_string(seconds) +
                                " s after " + std::to_string(m.lastSeconds) + " s)");
  // A later time that rounds onto the previous frame's tick takes the next.
  m.put(frame, std::max<std::int64_t>(m.lastPts + 1,
                                      std::llround(seconds / av_q2d(m.codec->time_base))));
  m.lastSeconds = seconds;
  m.nextPts = m.lastPts + 1;
}

void CVideoWriter::close() {
  Impl& m = *mImpl;
  if (m.closed) return;
  m.encode(nullptr);
  int err = av_write_trailer(m.format);
  if (err < 0) throw EMediaError(m.path, "cannot finish the video: " + averror(err));
  err = avio_closep(&m.format->pb);
  m.fileOpen = false;
  if (err < 0) {
    m.output->discard();
    throw EMediaError(m.path, "cannot write: " + averror(err));
  }
  if (!m.output->commit())
    throw EMediaError(m.path, "cannot write: the finished video could not be renamed");
  m.closed = true;
}

}  // namespace media
