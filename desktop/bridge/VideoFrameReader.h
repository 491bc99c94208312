// Reads a video's frames ahead of the analysis on a thread of its own, so that
// decoding and scaling the next frame overlap with analysing the current one.
// Frames come out as continuous 8-bit BGR, as players show them (turned by the
// video's display rotation, stretched to square pixels by its sample aspect
// ratio), at most 1280 pixels wide (wider frames are scaled down with linear
// interpolation), in the video's order;
// frames under 4 pixels on a side, or still over 65535 after scaling, are
// skipped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace kvbridge {

class VideoFrameReader {
 public:
  enum class Next {
    Frame,   // `out` holds the next frame
    End,     // the video has no more frames
    Failed,  // reading failed (an OpenCV exception, written to standard error)
  };

  // Opens the file with OpenCV's FFmpeg back-end on the reading thread (whose
  // scheduling priority is a little below the analysis's, so that decoding
  // ahead never competes with it for a busy processor) and starts reading.
  explicit VideoFrameReader(const std::string& file, std::size_t ahead = 3);
  // Stops reading and releases the reader.
  ~VideoFrameReader();
  VideoFrameReader(const VideoFrameReader&) = delete;
  VideoFrameReader& operator=(const VideoFrameReader&) = delete;

  // Whether the file opened as a video.
  bool opened() const { return opened_; }

  // Waits for the next frame.
  Next next(cv::Mat& out);
  // Hands a frame's buffer back for reuse.
  void recycle(cv::Mat frame);

 private:
  void run(const std::string& file, std::promise<bool>& opened);
  bool push(cv::Mat frame);  // false when stopped
  void finish(Next how);
  cv::Mat spare();

  cv::VideoCapture reader_;
  const std::size_t ahead_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<cv::Mat> ready_;
  std::vector<cv::Mat> free_;
  bool stopped_ = false;
  bool finished_ = false;
  bool opened_ = false;
  Next how_ = Next::End;
  std::thread thread_;
};

}  // namespace kvbridge
