#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVUserReidentificationRecords.h"
#include "runtime/KVExport.h"
#include "runtime/KVResourceAPI.h"

namespace tvk {

class KVUserReidentification;

// Face re-identification: per face, set_face_points (the 68 landmarks) and set_image, then run
// (descriptor and match against the known identities; a new identity when none is close) or
// run_create_features (descriptor only), then get_predictions. One caller at a time.
class KV_EXPORT KVUserReidentificationAPI {
public:
    KVUserReidentificationAPI();
    ~KVUserReidentificationAPI();
    KVUserReidentificationAPI(const KVUserReidentificationAPI&) = delete;
    KVUserReidentificationAPI& operator=(const KVUserReidentificationAPI&) = delete;

    // Binds the embedded descriptor network; a second call only warns and returns 0.
    int init();
    // Binds another descriptor network (same interface as the embedded one).
    int init(const EncryptedModel& model);
    // The network's thread count; takes effect when called before init.
    void set_nthreads(const uint16_t& n);
    void print_model_info();

    // Row i of the face points is (x[i], y[i]); at least 46 rows are needed by a run.
    void set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    // Wraps height rows of width BGR pixels without copying; the buffer must stay valid until the
    // next run. Images of other than 3 channels are refused by the run.
    void set_image(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data);

    int run_create_features();
    int run();
    void get_predictions(KVUserReidentificationPredictions& out);
    KVUserReidentificationFeatureData& get_current_feature_data();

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

    // The internal component (engine and tests).
    KVUserReidentification& component() { return *reid_; }

private:
    const char* tag_ = "KV.UserReidentificationAPI";
    std::unique_ptr<KVUserReidentification> reid_;
};

}  // namespace tvk
