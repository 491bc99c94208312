#include "VideoLength.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/rational.h>
}

namespace kvbridge {

namespace {

// A whole file may end this much before its stated end: its last frame's own
// duration is not always in its packet, and a container that states only its
// overall length counts a slightly longer sound track in.
constexpr double kToleranceFrames = 4.0;
constexpr double kMinToleranceSec = 0.5;

class Input {
 public:
  explicit Input(const std::string& file) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    if (avformat_open_input(&ic_, file.c_str(), nullptr, &options) < 0) ic_ = nullptr;
    av_dict_free(&options);
    if (ic_ != nullptr && avformat_find_stream_info(ic_, nullptr) < 0) close();
    if (ic_ != nullptr) stream_ = av_find_best_stream(ic_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) close();
  }
  ~Input() { close(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* context() const { return ic_; }
  AVStream* stream() const { return ic_ != nullptr ? ic_->streams[stream_] : nullptr; }

  // The end of the last video packet from here to the end of the file, in
  // stream time-base units; AV_NOPTS_VALUE when there is none.
  int64_t last_packet_end() {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return AV_NOPTS_VALUE;
    int64_t end = AV_NOPTS_VALUE;
    while (av_read_frame(ic_, packet) >= 0) {
      if (packet->stream_index == stream_) {
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (at != AV_NOPTS_VALUE) {
          const int64_t e = at + std::max<int64_t>(packet->duration, 0);
          if (end == AV_NOPTS_VALUE || e > end) end = e;
        }
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return end;
  }

 private:
  void close() {
    if (ic_ != nullptr) avformat_close_input(&ic_);
    ic_ = nullptr;
    stream_ = -1;
  }
  AVFormatContext* ic_ = nullptr;
  int stream_ = -1;
};

// "HH:MM:SS.fraction", as Matroska's per-track length tag is written; -1 otherwise.
double clock_text_seconds(const char* text) {
  unsigned h = 0, m = 0;
  double s = 0.0;
  if (text == nullptr || std::sscanf(text, "%u:%u:%lf", &h, &m, &s) != 3) return -1.0;
  return h * 3600.0 + m * 60.0 + s;
}

double seconds(int64_t ts, AVRational base) { return static_cast<double>(ts) * av_q2d(base); }

// Where the container says the video stream ends, in seconds on the stream's
// clock; -1 when it says nothing.
double stated_end(const AVFormatContext& ic, const AVStream& st) {
  const double start = st.start_time != AV_NOPTS_VALUE ? seconds(st.start_time, st.time_base) : 0.0;
  double end = -1.0;
  // A length FFmpeg guessed from the file's size and bit rate states nothing.
  const bool guessed = ic.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  if (!guessed && st.duration != AV_NOPTS_VALUE && st.duration > 0) {
    end = start + seconds(st.duration, st.time_base);
  } else if (const AVDictionaryEntry* tag = av_dict_get(st.metadata, "DURATION", nullptr, 0)) {
    // Matroska and WebM state the track's own length only as a tag, counted from
    // zero (taking it as the end never places the end later than it is).
    end = clock_text_seconds(tag->value);
  } else if (!guessed && ic.duration != AV_NOPTS_VALUE && ic.duration > 0) {
    // Only the whole file's length: the longest stream's.
    const double file_start = ic.start_time != AV_NOPTS_VALUE ? static_cast<double>(ic.start_time) / AV_TIME_BASE : 0.0;
    end = file_start + static_cast<double>(ic.duration) / AV_TIME_BASE;
  }
  // AVI states a frame count and a constant rate; cut short, FFmpeg's length
  // follows the data that is left, the count does not. (Elsewhere a count may
  // include frames an edit list leaves out.)
  const double avg = av_q2d(st.avg_frame_rate);
  const bool avi = ic.iformat != nullptr && std::strcmp(ic.iformat->name, "avi") == 0;
  if (avi && st.nb_frames > 0 && avg > 0.0 && av_cmp_q(st.avg_frame_rate, st.r_frame_rate) == 0)
    end = std::max(end, start + static_cast<double>(st.nb_frames) / avg);
  return end;
}

}  // namespace

VideoLength video_length(const std::string& file) {
  VideoLength length;
  double stream_start = 0.0;
  {
    Input input(file);
    const AVStream* st = input.stream();
    if (st == nullptr) return length;
    length.stated_end = stated_end(*input.context(), *st);
    if (length.stated_end <= 0.0) return length;
    double rate = av_q2d(st->avg_frame_rate);
    if (rate <= 0.0) rate = av_q2d(st->r_frame_rate);
    length.tolerance = std::max(kMinToleranceSec, rate > 0.0 ? kToleranceFrames / rate : 0.0);
    stream_start = st->start_time != AV_NOPTS_VALUE ? seconds(st->start_time, st->time_base) : 0.0;

    // Most files: from a little before the stated end. A cut file's index may
    // point past its data (nothing is read from there), and a file without an
    // index may not seek at all; both are read through from the start below.
    const double from = length.stated_end - 2.0 * length.tolerance;
    if (from > stream_start) {
      const auto target = static_cast<int64_t>(from / av_q2d(st->time_base));
      if (av_seek_frame(input.context(), st->index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        const int64_t end = input.last_packet_end();
        if (end != AV_NOPTS_VALUE && seconds(end, st->time_base) >= from) {
          length.data_end = seconds(end, st->time_base);
          return length;
        }
      }
    }
  }
  Input input(file);
  const AVStream* st = input.stream();
  if (st == nullptr) {
    length.stated_end = -1.0;  // readable a moment ago, not now: nothing is claimed
    return length;
  }
  const int64_t end = input.last_packet_end();
  length.data_end = end != AV_NOPTS_VALUE ? seconds(end, st->time_base) : stream_start;
  return length;
}

}  // namespace kvbridge
