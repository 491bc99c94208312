#include "sdk_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/QuorinAPI.h"
#include "api/QuorinActionUnits.h"
#include "LiveValueIndex.h"
#include "VideoFrameReader.h"
#include "VideoLength.h"
#include "sdk_bridge_internal.h"

namespace {

constexpr int kMinLiveSide = 32;  // live frames smaller than this are not analysed
constexpr int kMaxSide = 65535;   // the library takes each side as an unsigned 16-bit value
constexpr int kMaxLandmarks = 68;
constexpr const char* kNeutralName = "primary";
// Live frames are analysed at most at the camera's rate (the live view asks for at most 30
// frames per second), so a frame that comes back early is not analysed twice; video files are
// analysed as fast as the library goes (their results are timed by their frame rate, not by the
// clock).
constexpr float kLiveMinProcessTimeMs = 1000.0f / 30.0f;
constexpr std::size_t kLabelSlot = 32;  // 31 characters and a NUL

// Process-wide bridge state. Reached through a function so that it exists
// before any other static initialiser could call a bridge function.
struct Bridge {
  // Written only under api_mutex; atomic so that sdk_reset may look at it first.
  std::atomic<tvk::QuorinAPI*> api{nullptr};
  std::mutex api_mutex;
  // The number of sdk_reset calls under way: "reset in progress" while above 0.
  std::atomic<int> resets{0};
  std::atomic<bool> abort_requested{false};
  // The last emotion-zone label handed out. It points into `labels`, whose
  // texts never move or go away, so a pointer handed out stays readable.
  std::atomic<const char*> label{nullptr};
  std::mutex labels_mutex;
  std::set<std::string> labels{"Neutral"};
  std::string version;
  std::string init_error;       // what sdk_last_init_error hands out
  std::string write_error;      // what the last sdk_stop_write left: sdk_last_write_error's text
  std::string write_error_out;  // the copy sdk_last_write_error hands out

  Bridge() { label.store(labels.begin()->c_str()); }

  const char* intern(const std::string& text) {
    std::lock_guard lock(labels_mutex);
    return labels.insert(text).first->c_str();
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

bool reset_in_progress() { return bridge().resets.load() > 0; }

// A side the library can take: at least `min`, at most 65535.
bool side_ok(int side, int min) { return side >= min && side <= kMaxSide; }

std::uint16_t side16(int side) { return static_cast<std::uint16_t>(side); }

// One line on standard error (OpenCV's exception texts end in a line break of their own).
void log_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "%s\n", text.c_str());
}

template <typename T>
void put(T* out, T value) {
  if (out != nullptr) *out = value;
}

float action_unit(const tvk::QuorinActionUnits& au, std::string_view name) {
  const std::size_t n = std::min(au.names.size(), au.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (au.names[i] == name) return au.values[i];
  }
  return 0.0f;
}

// Copies a label into a 32-byte slot: at most 31 bytes, NUL-padded.
void put_label(char* slot, const std::string& text) {
  std::memset(slot, 0, kLabelSlot);
  std::memcpy(slot, text.data(), std::min(text.size(), kLabelSlot - 1));
}

// Only an existing regular file is opened, and only as a file: its absolute
// path leaves FFmpeg no protocol or pipeline to read into it.
bool video_file_path(const char* path, std::string& absolute) {
  if (path == nullptr || *path == '\0') return false;
  std::error_code ec;
  const std::filesystem::path p(path);
  if (!std::filesystem::is_regular_file(p, ec) || ec) return false;
  const auto abs = std::filesystem::absolute(p, ec);
  if (ec) return false;
  absolute = abs.lexically_normal().string();
  return true;
}

// What a file looks like on disk, to tell whether it changed while it was read.
struct FileMark {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileMark of(const std::string& path) {
    FileMark m;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return m;
    m.known = true;
    m.device = st.st_dev;
    m.inode = st.st_ino;
    m.size = st.st_size;
    m.modified = st.st_mtim;
    return m;
  }
  // The same file (not one renamed over it, which leaves the one being read
  // whole), cut, grown or rewritten since.
  bool changed_in_place(const FileMark& now) const {
    if (!known || !now.known || device != now.device || inode != now.inode) return false;
    return size != now.size || modified.tv_sec != now.modified.tv_sec || modified.tv_nsec != now.modified.tv_nsec;
  }
};

// FFmpeg reads a '%' in a file name as a frame-number pattern: a picked image
// named img%d.jpg would be read as img1.jpg, img2.jpg, ..., other files than
// the one given. Such a file is opened by an alias without its name (this
// process's descriptor of it), recognised by its content; held while it is read.
class VideoName {
 public:
  explicit VideoName(const std::string& path) : text_(path) {
    if (path.find('%') == std::string::npos) return;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    text_ = fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : std::string();
  }
  ~VideoName() {
    if (fd_ >= 0) ::close(fd_);
  }
  VideoName(const VideoName&) = delete;
  VideoName& operator=(const VideoName&) = delete;
  // "" when the file could not be opened.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int fd_ = -1;
};

// The library object, made with the live setting. Call with api_mutex held.
tvk::QuorinAPI* library(Bridge& b) {
  if (b.api.load() == nullptr) {
    auto api = std::make_unique<tvk::QuorinAPI>();
    api->set_min_process_time(kLiveMinProcessTimeMs);
    b.api.store(api.release());
  }
  return b.api.load();
}

// Lifts the live pacing for the span of a video file and puts it back afterwards, however the
// video ends.
class Unpaced {
 public:
  explicit Unpaced(tvk::QuorinAPI& api) : api_(api) { api_.set_min_process_time(0.0f); }
  ~Unpaced() {
    try {
      api_.set_min_process_time(kLiveMinProcessTimeMs);
    } catch (...) {
    }
  }
  Unpaced(const Unpaced&) = delete;
  Unpaced& operator=(const Unpaced&) = delete;

 private:
  tvk::QuorinAPI& api_;
};

}  // namespace

namespace kvbridge {

bool with_library(const std::function<void(tvk::QuorinAPI&)>& fn) {
  Bridge& b = bridge();
  std::lock_guard lock(b.api_mutex);
  tvk::QuorinAPI* api = b.api.load();
  if (api == nullptr) return false;
  fn(*api);
  return true;
}

}  // namespace kvbridge

extern "C" {

int sdk_init(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    return library(b)->init();
  } catch (...) {
    return SDK_BRIDGE_FAILED;
  }
}

const char* sdk_last_init_error(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    tvk::QuorinAPI* api = b.api.load();
    b.init_error = api != nullptr ? api->last_init_error() : std::string();
    return b.init_error.c_str();
  } catch (...) {
    return "";
  }
}

void sdk_cleanup(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    tvk::QuorinAPI* api = b.api.exchange(nullptr);
    delete api;
  } catch (...) {
  }
}

const char* sdk_version(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    b.version = library(b)->version();
    return b.version.c_str();
  } catch (...) {
    return "unknown";
  }
}

void sdk_set_fps(float fps) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    if (tvk::QuorinAPI* api = b.api.load()) api->set_video_fps(fps);
  } catch (...) {
  }
}

void sdk_set_output_path(const char* path) {
  Bridge& b = bridge();
  if (path == nullptr) return;
  try {
    std::lock_guard lock(b.api_mutex);
    if (tvk::QuorinAPI* api = b.api.load()) api->set_output_path(std::string(path));
  } catch (...) {
  }
}

int sdk_start_write(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    tvk::QuorinAPI* api = b.api.load();
    if (api == nullptr) return SDK_BRIDGE_FAILED;
    tvk::KVCSVConfig all;
    all.frame_info = all.face_id = all.face_detection = all.head_position = all.head_orientation = all.face_landmarks =
        all.gaze = all.action_units = all.affect = all.imho = all.face_image_quality = all.emotion_zone = all.vvad =
            all.avad = all.attention = all.confusion = all.interaction_engagement = true;
    const int code = api->start_write(all);
    // Why a file could not be started (a folder that cannot be written, a name
    // too long), for sdk_last_write_error.
    b.write_error = code != 0 ? api->last_write_error() : std::string();
    return code;
  } catch (...) {
    return SDK_BRIDGE_FAILED;
  }
}

void sdk_stop_write(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    b.write_error.clear();
    if (tvk::QuorinAPI* api = b.api.load()) {
      api->stop_write();
      // Taken in the same hold of the mutex: a reset right after replaces the
      // library's writer, and with it what it knew.
      b.write_error = api->last_write_error();
    }
  } catch (...) {
  }
}

const char* sdk_last_write_error(void) {
  Bridge& b = bridge();
  try {
    std::lock_guard lock(b.api_mutex);
    b.write_error_out = b.write_error;
    return b.write_error_out.c_str();
  } catch (...) {
    return "";
  }
}

void sdk_reset(void) {
  Bridge& b = bridge();
  if (b.api.load() == nullptr) return;
  // Raised before the wait: a running video sees it, ends and releases the
  // mutex that this reset waits for.
  struct Raised {
    std::atomic<int>& n;
    explicit Raised(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~Raised() { n.fetch_sub(1); }
  } raised(b.resets);
  try {
    std::lock_guard lock(b.api_mutex);
    if (tvk::QuorinAPI* api = b.api.load()) api->reset();
  } catch (...) {
  }
}

void sdk_abort(void) { bridge().abort_requested.store(true); }

int sdk_baseline_primary(int width, int height, const unsigned char* bgr) {
  Bridge& b = bridge();
  if (bgr == nullptr || width < 1 || height < 1) return 0;
  if (width > kMaxSide || height > kMaxSide) return SDK_BRIDGE_FAILED;
  try {
    std::lock_guard lock(b.api_mutex);
    tvk::QuorinAPI* api = b.api.load();
    if (api == nullptr) return 0;
    // The new face is enrolled before the earlier ones are cleared: a frame without a usable face
    // (the user looked away, the picture is blurred) fails and keeps the baseline there was,
    // instead of leaving none. Once it enrolls, the store is cleared and the same frame enrolled
    // again (it finds its identity from the first pass), so the store ends with this face alone.
    std::string persistent_id;
    const auto enrol = [&] {
      return api->add_neutral_face(side16(width), side16(height), const_cast<std::uint8_t*>(bgr),
                                   tvk::QuorinImageType::BGR, false, kNeutralName, persistent_id);
    };
    const int code = enrol();
    if (code != 0) return code;
    api->clear_neutral_faces();
    return enrol();
  } catch (...) {
    return SDK_BRIDGE_FAILED;
  }
}

int sdk_process_raw_frame(int width, int height, const unsigned char* bgr) {
  Bridge& b = bridge();
  if (reset_in_progress() || bgr == nullptr || !side_ok(width, kMinLiveSide) || !side_ok(height, kMinLiveSide))
    return SDK_BRIDGE_NOT_ANALYSED;
  std::unique_lock lock(b.api_mutex, std::try_to_lock);
  tvk::QuorinAPI* api = lock.owns_lock() ? b.api.load() : nullptr;
  if (api == nullptr) return SDK_BRIDGE_NOT_ANALYSED;
  try {
    api->set_image(side16(width), side16(height), const_cast<std::uint8_t*>(bgr), tvk::QuorinImageType::BGR, false);
    return api->run();
  } catch (const cv::Exception& e) {
    log_line(std::string("[SDK] OpenCV exception in process_raw_frame: ") + e.what());
  } catch (const std::exception& e) {
    log_line(std::string("[SDK] Exception in process_raw_frame: ") + e.what());
  } catch (...) {
    log_line("[SDK] Unknown exception in process_raw_frame");
  }
  return SDK_BRIDGE_FAILED;
}

int sdk_process_video_file(const char* path) {
  Bridge& b = bridge();
  // Cleared first, so that an abort requested while this call waits for the
  // mutex still counts.
  b.abort_requested.store(false);
  try {
    std::lock_guard lock(b.api_mutex);
    tvk::QuorinAPI* api = b.api.load();
    if (api == nullptr) return SDK_BRIDGE_NOT_ANALYSED;

    std::string file;
    if (!video_file_path(path, file)) return SDK_BRIDGE_NOT_OPENED;
    const FileMark before = FileMark::of(file);
    const VideoName name(file);
    if (name.text().empty()) return SDK_BRIDGE_NOT_OPENED;
    // The next frames are read and scaled ahead while the current one is analysed.
    kvbridge::VideoFrameReader frames(name.text());
    if (!frames.opened()) return SDK_BRIDGE_NOT_OPENED;
    const Unpaced unpaced(*api);
    int result = SDK_BRIDGE_OK;
    cv::Mat frame;
    while (true) {
      const auto next = frames.next(frame);
      if (next != kvbridge::VideoFrameReader::Next::Frame) {
        if (next == kvbridge::VideoFrameReader::Next::Failed) result = SDK_BRIDGE_FAILED;
        // A file already cut before it was read (a partial download or copy)
        // also ends like a whole one, short of the length its container states.
        if (result == SDK_BRIDGE_OK && kvbridge::video_length(name.text()).short_of_stated())
          result = SDK_BRIDGE_FILE_SHORT;
        // A file cut or rewritten while it was read ends like a whole one: its
        // results cover only part of it, which is not a finished analysis.
        if (before.changed_in_place(FileMark::of(file))) result = SDK_BRIDGE_FILE_CHANGED;
        break;
      }
      if (reset_in_progress() || b.abort_requested.load()) break;
      try {
        api->set_image(side16(frame.cols), side16(frame.rows), frame.data, tvk::QuorinImageType::BGR, false);
        (void)api->run();
      } catch (const cv::Exception& e) {
        log_line(std::string("[SDK] OpenCV exception in video frame: ") + e.what());
      } catch (...) {
      }
      frames.recycle(std::move(frame));
    }
    return result;
  } catch (...) {
    return SDK_BRIDGE_FAILED;
  }
}

int sdk_get_latest_results(float* valence, float* arousal, float* dominance, float* gaze_x, float* gaze_y,
                           float* gaze_z, float* gaze_yaw, float* gaze_pitch, float* confidence, float* head_yaw,
                           float* head_pitch, float* head_roll, float* head_x, float* head_y, float* head_z,
                           int* face_id, int* face_count, bool* talking, bool* mouth_obstructed, bool* eyes_obstructed,
                           const char** emotion_label, bool* quality_acceptable, bool* quality_blurry,
                           bool* quality_too_dark, bool* quality_too_bright, float* au01, float* au02, float* au04,
                           float* au05, float* au06, float* au07, float* au09, float* au10, float* au12, float* au14,
                           float* au15, float* au17, float* au23, float* au25, float* au45, float* landmarks_x,
                           float* landmarks_y) {
  Bridge& b = bridge();
  float* const zeroed[] = {valence,    arousal,  dominance,  gaze_x,    gaze_y, gaze_z, gaze_yaw, gaze_pitch,
                           confidence, head_yaw, head_pitch, head_roll, head_x, head_y, head_z};
  for (float* out : zeroed) put(out, 0.0f);
  put(face_id, -1);
  put(face_count, 0);
  put(talking, false);
  put(emotion_label, b.label.load());

  std::unique_lock lock(b.api_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return SDK_BRIDGE_FAILED;
  tvk::QuorinAPI* api = b.api.load();
  if (api == nullptr) return SDK_BRIDGE_NOT_ANALYSED;
  try {
    std::vector<tvk::QuorinPredictions> faces;
    api->get_predictions(faces);
    if (faces.empty()) return SDK_BRIDGE_OK;
    const tvk::QuorinPredictions& f = faces.front();

    if (f.affect_valid) {
      put(valence, f.valence);
      put(arousal, f.arousal);
      put(dominance, f.dominance);
      put(confidence, f.valence_confidence);
    } else if (f.face_id.valid) {
      put(confidence, 1.0f);
    }
    if (f.gaze_valid) {
      put(gaze_x, f.gaze_vector_x);
      put(gaze_y, f.gaze_vector_y);
      put(gaze_z, f.gaze_vector_z);
      put(gaze_yaw, f.gaze_angle_yaw);
      put(gaze_pitch, f.gaze_angle_pitch);
    }
    if (f.head_angles_valid) {
      put(head_yaw, f.head_yaw);
      put(head_pitch, f.head_pitch);
      put(head_roll, f.head_roll);
    }
    if (f.head_position_valid) {
      put(head_x, f.head_x);
      put(head_y, f.head_y);
      put(head_z, f.head_z);
    }
    if (f.face_id.valid) put(face_id, static_cast<int>(f.face_id.current));
    put(face_count, static_cast<int>(std::min<std::size_t>(faces.size(), INT32_MAX)));
    if (f.vvad_valid) put(talking, f.vvad_state);
    if (f.visibility_valid) {
      put(mouth_obstructed, !f.visibility_mouth);
      put(eyes_obstructed, !(f.visibility_left_eye && f.visibility_right_eye));
    }
    if (f.emotion_zones.valid) {
      b.label.store(b.intern(f.emotion_zones.current));
      put(emotion_label, b.label.load());
    }
    put(quality_acceptable, f.image_quality_acceptable);
    put(quality_blurry, f.image_quality_blurry);
    put(quality_too_dark, f.image_quality_too_dark);
    put(quality_too_bright, f.image_quality_too_bright);
    if (f.action_units.valid) {
      // In the order of kv::kActionUnitNames.
      float* const aus[kv::kActionUnitNames.size()] = {au01, au02, au04, au05, au06, au07, au09, au10,
                                                       au12, au14, au15, au17, au23, au25, au45};
      for (std::size_t k = 0; k < kv::kActionUnitNames.size(); ++k)
        put(aus[k], action_unit(f.action_units, kv::kActionUnitNames[k]));
    }
    if (f.landmarks.valid && landmarks_x != nullptr && landmarks_y != nullptr) {
      const std::size_t n =
          std::min<std::size_t>({static_cast<std::size_t>(kMaxLandmarks), f.landmarks.x.size(), f.landmarks.y.size()});
      for (std::size_t i = 0; i < n; ++i) {
        landmarks_x[i] = f.landmarks.x[i];
        landmarks_y[i] = f.landmarks.y[i];
      }
    }
    return SDK_BRIDGE_OK;
  } catch (...) {
    return SDK_BRIDGE_FAILED;
  }
}

int sdk_get_multi_face_data(int* ids, float* boxes, float* key_points, float* eye_points, float* values,
                            char (*labels)[32], int max_faces) {
  Bridge& b = bridge();
  std::unique_lock lock(b.api_mutex, std::try_to_lock);
  tvk::QuorinAPI* api = lock.owns_lock() ? b.api.load() : nullptr;
  if (api == nullptr) return 0;
  try {
    std::vector<tvk::QuorinPredictions> faces;
    api->get_predictions(faces);
    const int n =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(max_faces, 0)), faces.size()));
    for (int i = 0; i < n; ++i) {
      const tvk::QuorinPredictions& f = faces[static_cast<std::size_t>(i)];
      if (ids != nullptr) ids[i] = static_cast<int>(f.face_id.current);

      const std::size_t points =
          f.landmarks.valid ? std::min(f.landmarks.x.size(), f.landmarks.y.size()) : std::size_t{0};
      const auto& lx = f.landmarks.x;
      const auto& ly = f.landmarks.y;
      if (points >= 1 && boxes != nullptr) {
        float min_x = 10000.0f, min_y = 10000.0f, max_x = -10000.0f, max_y = -10000.0f;
        for (std::size_t k = 0; k < points; ++k) {
          min_x = std::min(min_x, lx[k]);
          min_y = std::min(min_y, ly[k]);
          max_x = std::max(max_x, lx[k]);
          max_y = std::max(max_y, ly[k]);
        }
        float* box = boxes + 4 * i;
        box[0] = min_x;
        box[1] = min_y;
        box[2] = max_x - min_x;
        box[3] = max_y - min_y;
      }
      // Nose tip, outer eye corners and mouth corners of the 68-point layout.
      static constexpr std::size_t kKey[5] = {30, 36, 45, 48, 54};
      if (points > 54 && key_points != nullptr) {
        float* out = key_points + 10 * i;
        for (int k = 0; k < 5; ++k) {
          out[2 * k] = lx[kKey[k]];
          out[2 * k + 1] = ly[kKey[k]];
        }
      }
      if (points > 47 && eye_points != nullptr) {
        float* out = eye_points + 24 * i;
        for (int k = 0; k < 12; ++k) {
          out[2 * k] = lx[36 + static_cast<std::size_t>(k)];
          out[2 * k + 1] = ly[36 + static_cast<std::size_t>(k)];
        }
      }

      if (values != nullptr) {
        using namespace kvbridge;
        float* v = values + kLiveValueCount * i;
        v[kLiveValence] = f.valence;
        v[kLiveArousal] = f.arousal;
        v[kLiveDominance] = f.dominance;
        v[kLiveTalking] = f.vvad_state ? 1.0f : 0.0f;
        v[kLiveUnused] = 0.0f;
        v[kLiveValenceConfidence] = f.valence_confidence;
        v[kLiveQualityAcceptable] = f.image_quality_acceptable ? 1.0f : 0.0f;
        v[kLiveQualityBlurry] = f.image_quality_blurry ? 1.0f : 0.0f;
        v[kLiveQualityTooDark] = f.image_quality_too_dark ? 1.0f : 0.0f;
        v[kLiveQualityTooBright] = f.image_quality_too_bright ? 1.0f : 0.0f;
        v[kLiveFaceIdValid] = f.face_id.valid ? 1.0f : 0.0f;
        v[kLiveHeadPitch] = f.head_pitch;
        v[kLiveHeadYaw] = f.head_yaw;
        v[kLiveHeadRoll] = f.head_roll;
        v[kLiveGazeYaw] = f.gaze_valid ? f.gaze_angle_yaw : 0.0f;
        v[kLiveGazePitch] = f.gaze_valid ? f.gaze_angle_pitch : 0.0f;
      }
      if (labels != nullptr) put_label(labels[i], f.emotion_zones.valid ? f.emotion_zones.current : "Unknown");
    }
    return n;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
