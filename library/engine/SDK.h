#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "api/QuorinPredictions.h"
#include "components/KVAudioVoiceDetectRecords.h"
#include "api/QuorinPredictions.h"
#include "components/KVFaceDetectRecords.h"
#include "engine/FaceDetector.h"
#include "engine/PipelineContainer.h"
#include "engine/SDKContext.h"
#include "engine/SDKFactories.h"
#include "engine/ThreadPool.h"
#include "output/CSVWriter.h"
#include "output/OverlayRenderer.h"

namespace tvk {

// A fixed ring written cyclically: value at index, index := (index + 1) mod N, count grows to N.
template <typename T, size_t N>
struct SDKRing {
    std::array<T, N> values{};
    size_t index = 0;
    size_t count = 0;

    void fill(T v) {
        values.fill(v);
        index = 0;
        count = 0;
    }
    void push(T v) {
        values[index] = v;
        index = (index + 1) % N;
        count = count + 1 < N ? count + 1 : N;
    }
    T newest() const { return values[(index + N - 1) % N]; }
    T oldest() const { return count < N ? values[0] : values[index]; }
};

// The analysis engine: settings, face detector, face pipelines, worker pool, results file and
// overlay. One call at a time; `run` processes the frame last given to `set_image`.
class KVUserReidentificationTask;

class SDK {
public:
    SDK();
    explicit SDK(SDKFactories factories);
    ~SDK();
    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    // Lifecycle.
    int init();
    void reset();
    // Why the last init failed, one line naming what failed (for the neutral-face store its file,
    // line and record); empty when it succeeded or before any init.
    const std::string& last_init_error() const { return init_error_; }
    void set_init_error(std::string text) { init_error_ = std::move(text); }

    // Frames.
    void set_image(cv::Mat& image, const float& scale);
    // As set_image, for a frame the engine alone owns from now on (the facade's copy of its
    // caller's image): it becomes the previous frame later without being copied again.
    void set_owned_image(cv::Mat image);
    // A buffer of the given size and type to copy the next frame into: a recycled old frame that
    // nothing holds any more, or a new one.
    cv::Mat frameBuffer(int rows, int cols, int type);
    // Hands a chunk of interleaved 16-bit PCM (length in bytes) to the audio analysis, which runs
    // with the next frame that has a face. 0 when taken, 1 when refused (the chunk is dropped).
    int set_audio(const uint8_t* data, const int& length, const int& sampleRate, const int& channels,
                  const int& bytesPerSample);
    // One record per active face, in active-list order, appended to out.
    void get_predictions(std::vector<QuorinPredictions>& out);
    // Fills out from the i-th active face; groups without a valid result keep what out had.
    void get_predictions(QuorinPredictions& out, size_t i);
    int run();
    int runPipelines(cv::Mat& frame, unsigned long long timestamp);
    void sleep();

    // Settings.
    int set_max_faces_to_track(const int& n);
    void set_video_fps(const float& fps);
    static bool is_fps_valid(const float& fps);
    void set_min_process_time(const float& ms);
    void set_min_face_diagonal(const uint16_t& px);
    void set_inference_increment_enabled(const bool& on);
    void set_percentile_target(const float& p);
    void set_neutral_mood(float valence, float arousal);
    void retrieve_mood(float& mood, bool& valid);
    int load_object_mappings(const std::string& path);
    int load_camera_calibration(const std::string& path);
    void set_look_ahead_angles(float first, float second);
    void set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5);
    void get_emotion_zones(std::vector<std::string>& labels);
    int add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                         float arousal_spread);
    int remove_emotion_zone(const std::string& label);
    int load_emotion_zones_config(const std::string& path);
    void set_overlay_canvas_size(int width, int height);

    // Results.
    // Draws the results into image; with fit_to_canvas and a canvas size set, image becomes the
    // canvas with the frame letter-boxed into it.
    void overlay(cv::Mat& image, bool fit_to_canvas);

    // Results file.
    void set_output_path(const std::string& path);
    int start_write(const KVCSVConfig& config);
    void stop_write();
    // Why the results file is incomplete (see CSVWriter::write_error); empty when it is not.
    std::string write_error() const { return csv_writer_ ? csv_writer_->write_error() : std::string(); }
    void write_data(const uint16_t& rows, const uint16_t& cols);

    // Neutral-face store.
    std::string get_default_user_data_directory() const;
    void set_neutral_data_directory(const std::string& dir);
    int load_persistent_neutral_data();
    int save_persistent_neutral_data();
    std::vector<std::pair<std::string, std::string>> get_neutral_faces();
    int clear_neutral_faces();
    int remove_neutral_face_with_persistent_face_id(const std::string& id);
    int remove_neutral_face_with_user_defined_name(const std::string& name);
    int add_neutral_face(cv::Mat& image, const std::string& name, std::string& persistent_face_id);
    int add_neutral_face_to_existing_identity(const std::string& persistent_face_id, cv::Mat& image,
                                              const std::string& name);

    // Whether a frame's work may be split into more pool jobs than one per face (on by default): a
    // face's pass shared by two workers, the descriptors of the faces due for re-identification
    // computed at once. The results are the same either way; tests compare both.
    void set_split_jobs(bool on) { split_jobs_ = on; }

    // State read by the outputs and by tests.
    bool isInitialised() const { return initialised_; }
    SDKContext& context() { return ctx_; }
    PipelineContainer& pipelines() { return pipelines_; }
    ThreadPool& threadPool() { return pool_; }
    const KVFaceDetection& lastDetection() const { return detection_; }
    const std::vector<int64_t>& detectionFaceIds() const { return detection_face_ids_; }
    uint64_t lastDetectionFrame() const { return last_detection_frame_; }
    bool detectedThisFrame() const { return detected_this_frame_; }
    float videoFps() const { return video_fps_; }
    float minProcessTime() const { return min_process_time_; }
    uint64_t lastProcessingTime() const { return last_processing_time_; }
    const SDKRing<uint64_t, 10>& processingTimes() const { return processing_times_; }
    const SDKRing<double, 30>& loopTimestamps() const { return loop_timestamps_; }
    const SDKRing<double, 10>& overSleeps() const { return over_sleeps_; }
    const KVAVADPredictions& audioPredictions() const { return audio_predictions_; }
    KVAVADTask* audioTask() { return audio_task_.get(); }
    const cv::Mat& currentFrame() const { return current_frame_; }
    const cv::Mat& previousFrame() const { return previous_frame_; }
    int overlayCanvasWidth() const { return overlay_canvas_width_; }
    int overlayCanvasHeight() const { return overlay_canvas_height_; }
    CSVWriter* csvWriter() { return csv_writer_.get(); }
    OverlayRenderer* overlayRenderer() { return overlay_renderer_.get(); }
    const KVCSVConfig& csvConfig() const { return csv_config_; }

private:
    int initPipelines();
    void takeFrame(cv::Mat& image, bool owned);
    int64_t newFaceId();
    // Hooks of the shared analyses: identity reconciliation across the faces of a frame, the
    // audio voice-activity pass, and re-registering enrolled faces after a reset.
    void reconcileIdentities(std::vector<SDKFaceData*>& records);
    int runAudio();
    void readAudioPredictions();
    void proposeNeutralFaces();
    // The shared re-identification task, when the engine has the product one.
    KVUserReidentificationTask* reidTask();
    // The three tasks enrolment analyses a still image with: borrowed from an idle pipeline or
    // made for the call (owned).
    struct EnrolmentTasks;
    int analyseStillFace(cv::Mat& image, SDKFaceData& record, EnrolmentTasks& tasks, const char* caller,
                         const int codes[5]);
    void clearIdentityHolders(const std::string& persistent_id);

    SDKFactories factories_;
    uint64_t face_id_counter_ = 0;
    uint64_t last_processing_time_ = 0;
    uint64_t total_processing_time_ = 0;
    SDKRing<uint64_t, 10> processing_times_;
    SDKContext ctx_;
    std::unique_ptr<KVTask> reid_task_;
    ThreadPool pool_;
    bool split_jobs_ = true;
    PipelineContainer pipelines_;
    std::unique_ptr<OverlayRenderer> overlay_renderer_;
    const char* tag_ = "KV.Quorin";
    bool initialised_ = false;
    KVCSVConfig csv_config_;
    cv::Mat current_frame_;
    cv::Mat previous_frame_;
    bool current_frame_owned_ = false;  // handed over by set_owned_image
    cv::Mat spare_frames_[2];           // old frames, whose buffers may be written over when free
    float video_fps_ = 0.0f;
    std::chrono::steady_clock::time_point last_loop_time_;
    std::unique_ptr<FaceDetector> detector_;
    int detector_type_ = 4;
    std::unique_ptr<KVAVADTask> audio_task_;  // with its audio-present flag
    KVFaceDetection detection_;
    std::vector<int64_t> detection_face_ids_;
    uint64_t last_detection_frame_ = 0;
    std::chrono::steady_clock::time_point last_detection_time_{};  // when the detector last ran
    bool detected_this_frame_ = false;
    KVAVADPredictions audio_predictions_;
    float min_process_time_ = 1000.0f / 15.0f;
    SDKRing<double, 10> over_sleeps_;
    SDKRing<double, 30> loop_timestamps_;
    std::unique_ptr<CSVWriter> csv_writer_;
    cv::Mat overlay_images_[2];
    int overlay_canvas_width_ = 0;
    int overlay_canvas_height_ = 0;
    int revival_window_ = 5;
    std::string neutral_data_directory_;
    bool neutral_loaded_ = false;  // the store was read successfully, so saving it loses nothing
    std::string init_error_;
};

}  // namespace tvk
