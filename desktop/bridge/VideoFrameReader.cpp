#include "VideoFrameReader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace kvbridge {

namespace {

constexpr int kMinSide = 4;
constexpr int kMaxWidth = 1280;
constexpr int kMaxSide = 65535;
constexpr int kNiceness = 5;  // how much lower the reading thread's priority is

void log_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The frame as continuous 8-bit BGR (the reader gives that unless the source says otherwise).
bool to_bgr8(cv::Mat& frame) {
  if (frame.depth() != CV_8U) {
    cv::Mat converted;
    frame.convertTo(converted, CV_8U, frame.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
    frame = converted;
  }
  switch (frame.channels()) {
    case 3: break;
    case 1: cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR); break;
    default: return false;
  }
  if (!frame.isContinuous()) frame = frame.clone();
  return true;
}

// OpenCV 4.6 reads a video's display rotation with the wrong sign: a video
// recorded upright on a phone held on its side (stored sideways, with a
// rotation of a quarter turn in its display matrix) comes out upside down.
// There the reader's own turning is switched off and the frames are turned
// here, the way every player shows them; other versions turn them right.
bool reader_turns_quarter_turns_wrongly() { return cv::getVersionMajor() == 4 && cv::getVersionMinor() == 6; }

// The turn that shows a frame upright, from the counterclockwise angle that
// OpenCV 4.6 reports for the display matrix (-1: none).
int upright_turn(double reported_angle) {
  switch ((static_cast<int>(std::lround(reported_angle)) % 360 + 360) % 360) {
    case 90: return cv::ROTATE_90_COUNTERCLOCKWISE;
    case 180: return cv::ROTATE_180;
    case 270: return cv::ROTATE_90_CLOCKWISE;
    default: return -1;
  }
}

// How a decoded (and turned) frame is shown: recordings with pixels that are
// not square (DV, HDV and some broadcast recordings store a wide picture in
// fewer columns) are stretched by their sample aspect ratio, along the rows
// when the picture was turned a quarter.
struct DisplayShape {
  double aspect = 1.0;  // width of a stored pixel over its height
  bool along_rows = false;
  cv::Size of(const cv::Size& frame) const {
    if (std::abs(aspect - 1.0) < 1e-3) return frame;
    if (along_rows) return {frame.width, static_cast<int>(std::lround(frame.height * aspect))};
    return {static_cast<int>(std::lround(frame.width * aspect)), frame.height};
  }
};

DisplayShape display_shape(cv::VideoCapture& reader, int own_turn) {
  DisplayShape shape;
  const double num = reader.get(cv::CAP_PROP_SAR_NUM), den = reader.get(cv::CAP_PROP_SAR_DEN);
  // Unknown (0) or implausible ratios leave the frames as they are.
  if (num > 0 && den > 0 && num / den >= 0.125 && num / den <= 8.0) shape.aspect = num / den;
  const int angle = (static_cast<int>(std::lround(reader.get(cv::CAP_PROP_ORIENTATION_META))) % 360 + 360) % 360;
  const bool turned = own_turn >= 0 || reader.get(cv::CAP_PROP_ORIENTATION_AUTO) != 0.0;
  shape.along_rows = turned && (angle == 90 || angle == 270);
  return shape;
}

}  // namespace

VideoFrameReader::VideoFrameReader(const std::string& file, std::size_t ahead) : ahead_(ahead < 1 ? 1 : ahead) {
  std::promise<bool> opened;
  std::future<bool> result = opened.get_future();
  thread_ = std::thread([this, file, opened = std::move(opened)]() mutable { run(file, opened); });
  opened_ = result.get();
}

VideoFrameReader::~VideoFrameReader() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  reader_.release();
}

VideoFrameReader::Next VideoFrameReader::next(cv::Mat& out) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return !ready_.empty() || finished_; });
  if (ready_.empty()) return how_;
  out = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return Next::Frame;
}

void VideoFrameReader::recycle(cv::Mat frame) {
  if (frame.empty()) return;
  std::lock_guard lock(m_);
  if (free_.size() < ahead_ + 2) free_.push_back(std::move(frame));
}

cv::Mat VideoFrameReader::spare() {
  std::lock_guard lock(m_);
  if (free_.empty()) return cv::Mat();
  cv::Mat m = std::move(free_.back());
  free_.pop_back();
  return m;
}

bool VideoFrameReader::push(cv::Mat frame) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return ready_.size() < ahead_ || stopped_; });
  if (stopped_) return false;
  ready_.push_back(std::move(frame));
  lock.unlock();
  cv_.notify_all();
  return true;
}

void VideoFrameReader::finish(Next how) {
  {
    std::lock_guard lock(m_);
    finished_ = true;
    how_ = how;
  }
  cv_.notify_all();
}

void VideoFrameReader::run(const std::string& file, std::promise<bool>& opened) {
  // Decoding threads started while opening inherit this thread's priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ::getpriority(PRIO_PROCESS, 0) + kNiceness);
  bool ok = false;
  int turn = -1;  // the turn this thread gives every frame itself (-1: none)
  DisplayShape shape;
  try {
    ok = reader_.open(file, cv::CAP_FFMPEG) && reader_.isOpened();
    if (ok && reader_turns_quarter_turns_wrongly() && reader_.set(cv::CAP_PROP_ORIENTATION_AUTO, 0.0))
      turn = upright_turn(reader_.get(cv::CAP_PROP_ORIENTATION_META));
    if (ok) shape = display_shape(reader_, turn);
  } catch (const cv::Exception& e) {
    log_line(std::string("[SDK] OpenCV exception in video frame: ") + e.what());
  } catch (...) {
  }
  opened.set_value(ok);
  if (!ok) {
    finish(Next::End);
    return;
  }
  cv::Mat raw = spare();
  while (true) {
    {
      std::lock_guard lock(m_);
      if (stopped_) break;
    }
    try {
      if (!reader_.read(raw) || raw.empty()) {
        finish(Next::End);
        return;
      }
    } catch (const cv::Exception& e) {
      log_line(std::string("[SDK] OpenCV exception in video frame: ") + e.what());
      finish(Next::Failed);
      return;
    } catch (...) {
      finish(Next::Failed);
      return;
    }
    if (raw.cols < kMinSide || raw.rows < kMinSide) continue;
    cv::Mat frame;
    try {
      if (turn >= 0) {
        cv::Mat turned = spare();
        cv::rotate(raw, turned, turn);
        std::swap(raw, turned);
        recycle(std::move(turned));
      }
      const cv::Size shown = shape.of(raw.size());
      if (shown != raw.size()) {
        // Pixels that are not square: the frame as players show it, at most 1280 wide.
        const double f = shown.width > kMaxWidth ? static_cast<double>(kMaxWidth) / shown.width : 1.0;
        frame = spare();
        cv::resize(raw, frame,
                   cv::Size(std::max(1, static_cast<int>(std::lround(shown.width * f))),
                            std::max(1, static_cast<int>(std::lround(shown.height * f)))),
                   0, 0, cv::INTER_LINEAR);
      } else if (raw.cols > kMaxWidth) {
        // Factor in single precision, passed as double; the size follows from it.
        const float f = static_cast<float>(kMaxWidth) / static_cast<float>(raw.cols);
        frame = spare();
        cv::resize(raw, frame, cv::Size(), static_cast<double>(f), static_cast<double>(f), cv::INTER_LINEAR);
      } else {
        // The read buffer itself goes out; the next read gets a recycled one.
        frame = std::move(raw);
        raw = spare();
      }
      // A frame the library cannot describe is skipped, never narrowed.
      if (frame.cols > kMaxSide || frame.rows > kMaxSide || !to_bgr8(frame)) continue;
    } catch (const cv::Exception& e) {
      log_line(std::string("[SDK] OpenCV exception in video frame: ") + e.what());
      continue;
    } catch (...) {
      continue;
    }
    if (!push(std::move(frame))) break;
  }
  finish(Next::End);
}

}  // namespace kvbridge
