#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVFaceTrackNetRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

enum KVFaceTrackType : int { KV_FACE_TRACK_MOBILENET_NIR = 0 };

class KVFaceTrackNet;

// Landmark tracking of one face: 68 landmarks with occlusion scores, region visibility, head angles
// and head position. Tracking runs on a worker thread of its own: set_image hands a frame over and
// get_predictions collects the result. The setters, set_points, set_face_coordinates and reset are
// called only while no frame is being tracked (before set_image, or after get_predictions).
class KV_EXPORT KVFaceTrackNetAPI {
public:
    // Every kind creates the landmark network tracker; the two flags are not used.
    explicit KVFaceTrackNetAPI(const KVFaceTrackType& kind = KV_FACE_TRACK_MOBILENET_NIR, const bool& = false,
                               const bool& = false);
    ~KVFaceTrackNetAPI();
    KVFaceTrackNetAPI(const KVFaceTrackNetAPI&) = delete;
    KVFaceTrackNetAPI& operator=(const KVFaceTrackNetAPI&) = delete;

    int init();
    void reset();
    // Seeds the points with the previous frame's 68 landmarks; 1 (nothing changed) unless x and y both
    // hold 68 values. They place the next crop; while that crop would lie within two pixels a side and
    // half a degree of turn of the one this track's last frame was read on, the last one is read again
    // (a face that keeps still gives the same points frame after frame).
    int set_points(const std::vector<float>& x, const std::vector<float>& y);
    void set_track_bounding_box(const bool& on);
    void set_min_face_diagonal(const std::uint16_t& pixels);
    void set_bbox_enlarge_perc(const std::uint16_t& percent);
    void set_sigma_multiplier(const float& multiplier);
    void set_thresh_num_pts_with_high_uncert(const std::uint16_t& count);
    void set_nthreads(const std::uint16_t& n);
    // A face whose previous points' eye line rolls by more than this many degrees is cut level for the
    // network (3, the default, is the measured setting); 180 or more keeps every cut upright. A new
    // track starts on the upright cut of the box handed in; when the points read there roll past this
    // limit, the same frame is read again on the levelled cut (until the roll settles, at most five
    // times) and that reading is the frame's.
    void set_level_roll(const float& degrees);
    void set_face_coordinates(const std::int16_t& x, const std::int16_t& y, const std::int16_t& width,
                              const std::int16_t& height);
    // Wraps height rows of width x channels bytes (BGR for three channels) without copying; the buffer
    // must stay alive and unchanged until get_predictions has returned.
    void set_image(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                   const std::uint8_t* data);
    // Appends the result of the last image to the records (pass cleared records); leaves them as they
    // are when the frame was not tracked.
    void get_predictions(KVFacePoints& points, KVFaceOrientation& orientation, KVFacePosition& position);
    void overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                 std::uint8_t* data);
    void overlay();
    int get_num_landmarks();
    void print_model_info();

    // Test entry points.
    int point_localisation_test(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                                const std::uint8_t* data, const std::string& points_path,
                                const std::string& scores_path);
    int procrustes_test(const std::vector<float>& x, const std::vector<float>& y, std::vector<float>& translation,
                        std::vector<float>& rotation, float& scale, const std::string& name);
    int estimate_head_pose(const std::vector<float>& x, const std::vector<float>& y, const int&, const int&,
                           const std::vector<float>&, std::vector<float>& angles);

private:
    std::string tag_ = "KV.FaceTrackNetAPI";
    std::unique_ptr<KVFaceTrackNet> tracker_;
    KVFaceTrackType kind_;
};

}  // namespace tvk
