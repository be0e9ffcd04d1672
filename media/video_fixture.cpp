/*
 * Copies the best video stream of one file into a new container packet by packet, without
 * decoding, optionally adding a display matrix and moving timestamps back. remuxVideo opens the
 * input, creates one output stream with the source's codec parameters, time base and average rate,
 * writes the header, then rescales, shifts and writes each video packet. Files owns both contexts
 * and the packet, so a thrown error still releases them.
 */
#include "media/video_fixture.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Releases whatever was opened so far; the output's I/O is closed only once avio_open has set it.
struct Files {
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVPacket* packet = av_packet_alloc();
  ~Files() {
    av_packet_free(&packet);
    avformat_close_input(&in);
    if (out) {
      if (out->pb) avio_closep(&out->pb);
      avformat_free_context(out);
    }
  }
};

void check(int err, const std::string& what) {
  if (err < 0) throw std::runtime_error("remuxVideo: " + what + " failed");
}

}  // namespace

void remuxVideo(const std::string& in, const std::string& out, const VideoRemux& edit) {
  Files f;
  check(avformat_open_input(&f.in, in.c_str(), nullptr, nullptr), "open " + in);
  check(avformat_find_stream_info(f.in, nullptr), "read " + in);
  const int video = av_find_best_stream(f.in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  check(video, "find the video of " + in);
  const AVStream* source = f.in->streams[video];
  check(avformat_alloc_output_context2(&f.out, nullptr, nullptr, out.c_str()), "create " + out);
  AVStream* stream = avformat_new_stream(f.out, nullptr);
  if (!stream) throw std::runtime_error("remuxVideo: out of memory");
  check(avcodec_parameters_copy(stream->codecpar, source->codecpar), "copy parameters");
  // Zero lets the output muxer pick its own tag, since the input container's tag may be invalid in
  // another container.
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  stream->avg_frame_rate = source->avg_frame_rate;
  if (edit.displayTurns % 4 != 0) {
    std::uint8_t* data = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t));
    if (!data) throw std::runtime_error("remuxVideo: out of memory");
    std::int32_t matrix[9];
    // The angle given here comes back negated from av_display_rotation_get,
    // whose negation players turn clockwise by.
    av_display_rotation_set(matrix, 90.0 * edit.displayTurns);
    std::memcpy(data, matrix, sizeof matrix);
  }
  check(avio_open(&f.out->pb, out.c_str(), AVIO_FLAG_WRITE), "open " + out);
  check(avformat_write_header(f.out, nullptr), "write the header of " + out);
  // Frames of the source are one period apart; moving every timestamp back
  // by `hiddenLeading` periods puts those frames before time zero.
  const AVRational period = av_inv_q(source->avg_frame_rate);
  // Computed after avformat_write_header, which may change the stream's time base; e.g. 13 hidden
  // frames at 10 fps in a 1/1000 base shift by 1300 ticks.
  const std::int64_t shift =
      av_rescale_q(edit.hiddenLeading, period, stream->time_base);
  while (av_read_frame(f.in, f.packet) >= 0) {
    if (f.packet->stream_index == video) {
      av_packet_rescale_ts(f.packet, source->time_base, stream->time_base);
      if (f.packet->pts != AV_NOPTS_VALUE) f.packet->pts -= shift;
      if (f.packet->dts != AV_NOPTS_VALUE) f.packet->dts -= shift;
      // The output holds only this one stream.
      f.packet->stream_index = 0;
      // The input's byte offset means nothing in the output file.
      f.packet->pos = -1;
      check(av_interleaved_write_frame(f.out, f.packet), "write " + out);
    }
    // Every packet is released, including those of skipped streams.
    av_packet_unref(f.packet);
  }
  check(av_write_trailer(f.out), "finish " + out);
}

}  // namespace testsupport
