/*
 * Thin forwarding layer that keeps the face re-identification component behind a pointer, so code
 * using the public class does not need the component's definition. The wrapper holds no face,
 * model or identity state of its own: calls go to the one object made in the constructor, and
 * return codes come back unchanged. Calls therefore build on each other through that object: init
 * binds the network, points and image are supplied next, a run follows and the predictions are
 * read last.
 */
#include "components/KVUserReidentificationAPI.h"

#include "components/KVUserReidentification.h"
#include "kv_models.h"

namespace tvk {

KVUserReidentificationAPI::KVUserReidentificationAPI() : reid_(std::make_unique<KVUserReidentification>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete
// KVUserReidentification to delete it and the header has just a forward declaration.
KVUserReidentificationAPI::~KVUserReidentificationAPI() = default;

// Supplies the embedded network and then takes the same component init as the overload below, so
// both report through the same codes.
int KVUserReidentificationAPI::init() { return reid_->init(models::reidentification_model()); }
int KVUserReidentificationAPI::init(const EncryptedModel& model) { return reid_->init(model); }
void KVUserReidentificationAPI::set_nthreads(const uint16_t& n) { reid_->set_nthreads(n); }
void KVUserReidentificationAPI::print_model_info() { reid_->print_model_info(); }

void KVUserReidentificationAPI::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    reid_->set_face_points(x, y);
}

void KVUserReidentificationAPI::set_image(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data) {
    // The three sizes are non-const references, so callers need uint16_t variables; a literal or
    // an int will not bind.
    reid_->set_image(width, height, channels, data);
}

int KVUserReidentificationAPI::run_create_features() { return reid_->run_create_features(); }
int KVUserReidentificationAPI::run() { return reid_->run(); }
void KVUserReidentificationAPI::get_predictions(KVUserReidentificationPredictions& out) { reid_->get_predictions(out); }
// Hands on the component's own reference, so a write by the caller changes that array and not a
// copy; copy it to keep a descriptor across runs.
KVUserReidentificationFeatureData& KVUserReidentificationAPI::get_current_feature_data() {
    return reid_->get_current_feature_data();
}

int KVUserReidentificationAPI::propose_identity(const KVUserReidentificationIdentity& proposal,
                                                KVUserReidentificationIdentity** out) {
    return reid_->propose_identity(proposal, out);
}

int KVUserReidentificationAPI::propose_identity_for_existing_id(const KVUserReidentificationIdentity& proposal,
                                                                KVUserReidentificationIdentity** out) {
    return reid_->propose_identity_for_existing_id(proposal, out);
}

int KVUserReidentificationAPI::update_identity(KVUserReidentificationIdentity& identity,
                                               KVUserReidentificationFeatureData& features) {
    return reid_->update_identity(identity, features);
}

// The key is the identity's persistent_id text, not its number.
int KVUserReidentificationAPI::remove_identity(const std::string& persistent_id) {
    return reid_->remove_identity(persistent_id);
}

void KVUserReidentificationAPI::set_no_face() { reid_->set_no_face(); }
void KVUserReidentificationAPI::reset() { reid_->reset(); }
void KVUserReidentificationAPI::save_face_descriptors(const char* path) { reid_->save_face_descriptors(path); }
bool KVUserReidentificationAPI::load_face_descriptors(const char* path) { return reid_->load_face_descriptors(path); }

void KVUserReidentificationAPI::overlay(float x, float y) { reid_->overlay(x, y); }

void KVUserReidentificationAPI::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data, float x,
                                        float y) {
    reid_->overlay(width, height, channels, data, x, y);
}

void KVUserReidentificationAPI::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data,
                                        const int& x, const int& y, const int& w, const int& h, bool confirmed) {
    reid_->overlay(width, height, channels, data, x, y, w, h, confirmed);
}

void KVUserReidentificationAPI::overlay_user_hint(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data,
                                                  std::string text, float progress) {
    // text arrived by value, so it can be moved on without a second string copy.
    reid_->overlay_user_hint(width, height, channels, data, std::move(text), progress);
}

}  // namespace tvk
