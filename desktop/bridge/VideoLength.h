// Tells a video file whose data ends before the length its container states (a
// partial download or copy: the header says 20 s, the data stops at 5 s) from a
// whole one. Such a file opens and reads like a shorter video; only its stated
// length gives it away.
#pragma once

#include <string>

namespace kvbridge {

// What a video file states about its video stream's length and what its data
// holds, in seconds on the stream's own clock. Unknown values are negative.
struct VideoLength {
  double stated_end = -1.0;  // where the container says the video ends
  double data_end = -1.0;    // where the last video packet in the file ends
  double tolerance = 0.0;    // how far short of the stated end a whole file may end
  // The data ends clearly before the stated end. A file that states no length,
  // or that FFmpeg cannot read, is never short.
  bool short_of_stated() const { return stated_end > 0.0 && data_end < stated_end - tolerance; }
};

// Reads the container's header and the packets at the end of the file (not
// decoding them): cheap next to analysing its frames. Only local files are
// read (no network protocol, also not from inside the file).
VideoLength video_length(const std::string& file);

}  // namespace kvbridge
