#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "components/KVUserReidentificationRecords.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

// Face re-identification: aligns a face on three landmarks (nose tip, outer eye corners), computes
// its descriptor with the embedded network and matches it against the known identities. One
// caller at a time: the engine uses it under the shared re-identification task's lock.
//
// Identities live in a list, so a pointer to one stays valid until that identity is removed or
// the component is reset.
class KVUserReidentification {
public:
    // Squared descriptor distance from which two faces are different people.
    static constexpr float kMatchDistance = 0.86f;
    // Squared distance below which a proposal is the identity it is compared with.
    static constexpr float kSameDistance = 0.000001f;
    static constexpr size_t kFeatureCount = 512;
    static constexpr int kCropSize = 112;
    // The alignment reads landmark rows up to 45 (the outer corner of the left eye).
    static constexpr size_t kMinimumPoints = 46;

    KVUserReidentification();

    int init(const EncryptedModel& model);
    void set_nthreads(const uint16_t& n) {
        network.set_nthreads(n);
        nthreads = n;
    }
    void print_model_info() { network.print_model_info(); }

    void set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    void set_image(const uint16_t& width, const uint16_t& height, const uint16_t& channels, uint8_t* data);

    int run_create_features();
    int run();

    // Descriptors of several faces computed ahead, at once on several threads, for the runs that
    // follow one face after another: prepare_features(n) readies n entries (on the caller's thread:
    // it may bind networks), compute_prepared(k, ...) fills entry k on any thread (each entry apart
    // from the others and from the rest of the component), and run_create_features takes an entry
    // computed on the same points and image instead of running the network again; what it takes
    // is exactly what it would have computed. discard_prepared drops the entries.
    int prepare_features(size_t n);
    void compute_prepared(size_t k, const std::vector<float>& x, const std::vector<float>& y, const cv::Mat& image);
    void discard_prepared();

    void get_predictions(KVUserReidentificationPredictions& out) const;
    KVUserReidentificationFeatureData& get_current_feature_data() { return current_features; }

    int propose_identity(const KVUserReidentificationIdentity& proposal, KVUserReidentificationIdentity** out);
    int propose_identity_for_existing_id(const KVUserReidentificationIdentity& proposal,
                                         KVUserReidentificationIdentity** out);
    int update_identity(KVUserReidentificationIdentity& identity, KVUserReidentificationFeatureData& features);
    int remove_identity(const std::string& persistent_id);
    void set_no_face();
    void reset();

    void save_face_descriptors(const char* path);
    bool load_face_descriptors(const char* path);

    void overlay(float x, float y);
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data, float x, float y);
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data, const int& x, const int& y,
                 const int& w, const int& h, bool confirmed);
    void overlay_user_hint(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data, std::string text,
                           float progress);

    // Squared distance, stopping as soon as the running sum reaches kMatchDistance.
    static float distance(const KVUserReidentificationFeatureData& a, const KVUserReidentificationFeatureData& b);
    // Full squared distance over all values.
    static float full_distance(const KVUserReidentificationFeatureData& a, const KVUserReidentificationFeatureData& b);
    // The 2 x 3 transform that maps image coordinates onto the 256 x 256 alignment crop.
    cv::Mat alignment_transform() const { return alignment_transform(face_points); }
    cv::Mat alignment_transform(const cv::Mat& points) const;
    // The network's input of the last successful feature extraction (112 x 112 RGB floats in [0, 1]).
    const cv::Mat& crop() const { return face_crop; }
    const std::list<KVUserReidentificationIdentity>& known_identities() const { return identities; }
    // Whether the last propose_identity added a new identity (rather than giving back a known one).
    bool last_proposal_created() const { return proposal_created; }
    bool initialised_flag() const { return initialised; }

private:
    // A descriptor of the face at points (N x 2 floats) in image, on net; failures are logged when
    // report is set.
    int compute_features(KVONNXAPI& net, const cv::Mat& points, const cv::Mat& image, uint16_t channels, cv::Mat& crop,
                         KVUserReidentificationFeatureData& out, bool report) const;
    int im_transform(const cv::Mat& points, const cv::Mat& image, cv::Mat& aligned, bool report) const;
    // The same alignment warped only up to `side` pixels from the aligned image's top left (the
    // pixels it holds are those of the whole aligned image).
    int im_transform(const cv::Mat& points, const cv::Mat& image, cv::Mat& aligned, int side, bool report) const;
    int extract_features(const cv::Mat& points, const cv::Mat& image, cv::Mat& crop, bool report) const;
    bool take_prepared();

    struct Prepared {
        std::unique_ptr<KVONNXAPI> net;
        bool ready = false;
        cv::Mat points;
        const uint8_t* image_data = nullptr;
        cv::Size image_size;
        cv::Mat crop;
        KVUserReidentificationFeatureData features{};
    };
    KVUserReidentificationIdentity* best_match(const KVUserReidentificationFeatureData& features, float& best);
    int32_t next_number() const;
    void make_current(KVUserReidentificationIdentity* identity);

    const char* tag = "KV.UserReidentification";
    bool initialised = false;
    KVONNXAPI network{KV_ONNX, KV_ONNX_PROVIDER_CPU};
    bool valid = false;
    cv::Mat face_points;  // N x 2 float: x, y per landmark
    cv::Mat image;        // 8-bit 3-channel header on the caller's pixels
    uint16_t image_channels = 0;
    cv::Mat face_crop;  // 112 x 112 float RGB
    cv::Matx32f anchor_points;
    cv::Matx32f source_points;
    std::array<uint16_t, 3> anchor_indices{30, 36, 45};
    uint16_t crop_size = 256;
    KVUserReidentificationIdentity* current_identity = nullptr;
    std::list<KVUserReidentificationIdentity> identities;
    KVUserReidentificationFeatureData current_features{};
    bool proposal_created = false;
    EncryptedModel model{};
    uint16_t nthreads = 0;
    std::vector<Prepared> prepared;
};

}  // namespace tvk
