/*
 * Decides when a face is fit to be recognised, runs the re-identification component and keeps the
 * identity state in the face's record. areDataRequirementsMet carries that state over from the
 * previous record, applies the gate and leaves the work for run in identity_to_update_ or
 * identity_to_check_. run may set identity_refused_, which getPredictions turns into a cleared
 * identity. These members belong to one face at a time, so its steps must run in order.
 * reconcileIdentities then works across records and settles faces that claim the same identity.
 */
#include "engine/KVUserReidentificationTask.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "components/KVUserReidentification.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {

// A number in fixed notation with six decimals, whatever the process locale.
std::string fixed6(float v) {
    // Large enough for any finite float: 39 digits before the point, the point, six decimals and a
    // sign make 47 characters.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

}  // namespace

KVUserReidentificationTask::KVUserReidentificationTask() = default;

KVUserReidentificationTask::KVUserReidentificationTask(const EncryptedModel& model) : model_(model) {}

int KVUserReidentificationTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    component_.set_nthreads(ctx != nullptr ? ctx->component_threads() : 1);
    return model_ ? component_.init(*model_) : component_.init();
}

void KVUserReidentificationTask::reset() {
    component_.reset();
    predictions_ = KVUserReidentificationPredictions{};
    // Work and refusals left from a face before the reset must not reach the next run or
    // getPredictions.
    identity_to_update_ = nullptr;
    identity_to_check_ = nullptr;
    identity_refused_ = false;
}

// Judges one frame without changing either record, so that wouldRun and areDataRequirementsMet
// rest on the same verdict.
KVUserReidentificationTask::Conditions KVUserReidentificationTask::conditions(const SDKFaceData& cur,
                                                                              const SDKFaceData& prev) const {
    const int32_t max_angle = ctx_ != nullptr ? ctx_->reid_max_angle : 15;
    Conditions c;
    const bool points = cur.face_points.valid;
    auto hasArea = [](const KVBoundingBox& b) { return b.width != 0 && b.height != 0; };
    if (points) {
        // The box is sought in the same order as in chooseFaceBox, but stays null when there is
        // none.
        const KVBoundingBox* box = nullptr;
        if (cur.detection_valid) {
            box = &cur.detection_box;
        } else if (hasArea(cur.tracked_box)) {
            box = &cur.tracked_box;
        } else if (prev.detection_valid) {
            box = &prev.detection_box;
        } else if (hasArea(prev.tracked_box)) {
            box = &prev.tracked_box;
        }
        // A valid detection is taken above without a look at its sides, so this check is what
        // prevents a division by a zero height.
        if (box != nullptr && hasArea(*box)) {
            c.ratio = static_cast<float>(box->width) / static_cast<float>(box->height);
            // The upper limit is 1 / 0.65, which treats tall and wide boxes alike: 100x150 and
            // 150x100 pass, 100x160 and 160x100 do not.
            c.ratio_ok = c.ratio >= 0.65f && c.ratio <= 1.5384616f;
        }
    }
    const KVFacePoints& fp = cur.face_points;
    c.visible = points && fp.mouth_visible && fp.nose_visible && fp.left_eye_visible && fp.right_eye_visible;
    const float pitch = cur.face_orientation.pitch, yaw = cur.face_orientation.yaw;
    // The limits are inclusive and work in both directions; a NaN angle fails the comparison and
    // so counts as not ok.
    c.angles_ok = cur.face_orientation.valid && std::abs(pitch) <= static_cast<float>(max_angle) &&
                  std::abs(yaw) <= static_cast<float>(max_angle);
    const bool quality_ok = cur.image_quality.valid != 0 && cur.image_quality.acceptable != 0;
    c.all_good = c.ratio_ok && c.visible && c.angles_ok && quality_ok;
    return c;
}

// Answers ahead of time whether areDataRequirementsMet will let the face through, without touching
// its state. A change to the gate has to be made in both places.
bool KVUserReidentificationTask::wouldRun(const SDKFaceData& cur, const SDKFaceData& prev) const {
    // The gate below, on the values it carries over from prev.
    const int32_t stable_limit = ctx_ != nullptr ? ctx_->reid_stable_frames : 5;
    const uint64_t interval = ctx_ != nullptr ? ctx_->reid_update_interval : 75;
    const bool all_good = conditions(cur, prev).all_good;
    if (prev.reid_confirmed)
        return (prev.reid_last_update + interval <= cur.pipeline_frame || checkDue(prev)) && all_good;
    // Counts the current frame too: with a limit of 5, a face at 4 that is good now reaches 5 and
    // runs on this very frame.
    const int32_t stable = prev.reid_stable_frames + (all_good && prev.reid_stable_frames < stable_limit ? 1 : 0);
    return stable >= stable_limit && all_good;
}

int KVUserReidentificationTask::prepareDescriptors(size_t n) { return component_.component().prepare_features(n); }

void KVUserReidentificationTask::computeDescriptor(size_t k, const SDKFaceData& cur, const cv::Mat& image) {
    // The points and image that addData hands over.
    component_.component().compute_prepared(k, cur.face_points.x_68, cur.face_points.y_68, image);
}

void KVUserReidentificationTask::discardDescriptors() { component_.component().discard_prepared(); }

bool KVUserReidentificationTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    // A decision is made afresh for every face: no update is pending from another face.
    identity_to_update_ = nullptr;
    identity_refused_ = false;
    identity_to_check_ = nullptr;
    // The record is the only memory of a face between frames here; without these copies its
    // counters and confirmation would not build up.
    cur.reid = prev.reid;
    cur.reid_check_pending = prev.reid_check_pending;
    cur.reid_stable_frames = prev.reid_stable_frames;
    cur.reid_agree_count = prev.reid_agree_count;
    cur.reid_confirmed = prev.reid_confirmed;
    cur.reid_last_update = prev.reid_last_update;

    const int32_t stable_limit = ctx_ != nullptr ? ctx_->reid_stable_frames : 5;
    const uint64_t interval = ctx_ != nullptr ? ctx_->reid_update_interval : 75;

    const Conditions c = conditions(cur, prev);
    const float ratio = c.ratio;
    const bool ratio_ok = c.ratio_ok, visible = c.visible, angles_ok = c.angles_ok, all_good = c.all_good;
    const float pitch = cur.face_orientation.pitch, yaw = cur.face_orientation.yaw;

    // A bad frame pauses the count and does not restart it, so the good frames need not be
    // consecutive. The count stops at the limit.
    if (all_good && cur.reid_stable_frames < stable_limit) cur.reid_stable_frames += 1;

    // Chosen before it is known whether it is needed, and meaningful only when all_good is false:
    // with ratio, visibility and angles fine, image quality is then the one cause left.
    std::string reason;
    if (!ratio_ok) {
        reason = "UNACCEPTABLE BOUNDING BOX RATIO (" + fixed6(ratio) + ")";
    } else if (!visible) {
        reason = "INSUFFICIENT FACIAL FEATURE VISIBILITY";
    } else if (angles_ok) {
        reason = "UNACCEPTABLE IMAGE QUALITY";
    } else {
        reason = "EXCESSIVE PITCH (" + fixed6(pitch) + ") OR YAW (" + fixed6(yaw) + ") ANGLE";
    }
    const uint64_t F = cur.pipeline_frame;
    // Narrowed for the messages only; the decisions below use the full 64-bit F.
    const int f = static_cast<int>(F);
    char line[256];
    // Keeps the text in last_message_ as well as logging it. The arguments must match the printf
    // format, and text beyond 255 characters is cut off.
    auto say = [&](const char* format, auto... args) {
        std::snprintf(line, sizeof line, format, args...);
        last_message_ = line;
        KV_WARN(tag_, "%s", line);
    };

    if (cur.reid_confirmed) {
        // Last update at 100 with an interval of 75 makes the next one due from frame 175. Adding
        // avoids the unsigned wrap that F minus the last update would give if F were smaller.
        const bool update_due = cur.reid_last_update + interval <= F;
        // A separate check is needed only when no update is due, because the update path in run
        // compares the descriptor with the identity as well.
        if (!update_due && checkDue(cur)) {
            if (!all_good) {
                say("(%d) SKIPPING RE-IDENTIFICATION DUE TO %s", f, reason.c_str());
                return false;
            }
            // Only compared with the identity: its descriptor and the update times stay as they are.
            say("(%d) RE-IDENTIFICATION RUNNING FOR IDENTITY CHECK", f);
            // Cleared only once the check goes ahead, so a check skipped on a bad frame stays
            // pending.
            cur.reid_check_pending = false;
            identity_to_check_ = cur.reid.identity;
            return true;
        }
        if (!update_due) {
            // Nothing is due, so an old message must not look like the state of this frame.
            last_message_.clear();
            return false;
        }
        if (!all_good) {
            say("(%d) SKIPPING RE-IDENTIFICATION DUE TO %s", f, reason.c_str());
            return false;
        }
        // Set when the run is granted and not when it succeeds: a failed update waits for the next
        // interval, while one skipped above stays due on the next frame.
        cur.reid_last_update = F;
        cur.reid_check_pending = false;
        // A face that lost its identity to another face does not update that identity: it looks
        // for its identity again instead.
        if (cur.reid.valid && cur.reid.identity != nullptr && cur.reid.current_identity_number >= 1) {
            say("(%d) RE-IDENTIFICATION RUNNING FOR FEATURE UPDATE", f);
            identity_to_update_ = cur.reid.identity;
        } else {
            say("(%d) RE-IDENTIFICATION RUNNING FOR INITIAL IDENTIFICATION", f);
        }
        return true;
    }
    if (cur.reid_stable_frames >= stable_limit) {
        // Having been stable is not enough; the frame that is used must be good as well.
        if (all_good) {
            say("(%d) RE-IDENTIFICATION RUNNING FOR INITIAL IDENTIFICATION", f);
            return true;
        }
        say("(%d) SKIPPING RE-IDENTIFICATION DUE TO %s", f, reason.c_str());
        return false;
    }
    if (all_good) {
        // Two good frames out of five show as 40%.
        const int progress =
            static_cast<int>(static_cast<float>(cur.reid_stable_frames) / static_cast<float>(stable_limit) * 100.0f);
        say("(%d) SKIPPING RE-IDENTIFICATION DUE TO WAITING FOR STABILITY AFTER DETECTION (%d%%)", f, progress);
    } else {
        say("(%d) SKIPPING RE-IDENTIFICATION DUE TO %s (also waiting for stability after detection)", f,
            reason.c_str());
    }
    return false;
}

int KVUserReidentificationTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat& image) {
    component_.set_face_points(cur.face_points.x_68, cur.face_points.y_68);
    // Held in a member because the component gets a bare pointer here and run comes later; a local
    // clone would be freed in between.
    image_ = image.isContinuous() ? image : image.clone();
    uint16_t width = static_cast<uint16_t>(image_.cols), height = static_cast<uint16_t>(image_.rows);
    uint16_t channels = static_cast<uint16_t>(image_.channels());
    component_.set_image(width, height, channels, image_.data);
    return 0;
}

// Takes one of three ways: compare with an identity, identify from scratch, or compare and then
// update an identity. The frame is the one given to addData, not the argument.
int KVUserReidentificationTask::run(cv::Mat&) {
    KVUserReidentificationIdentity* identity = identity_to_update_;
    KVUserReidentificationIdentity* checked = identity_to_check_;
    // Taken over and cleared first, so that no early return leaves a pointer behind for a later
    // run.
    identity_to_update_ = nullptr;
    identity_to_check_ = nullptr;
    if (checked != nullptr) {
        const int code = component_.run_create_features();
        if (code != 0) {
            KV_ERROR(tag_, "Failed to create features for checking identity, error code: %d", code);
            return code;
        }
        // A distance equal to the limit already counts as no match, as in the update below.
        if (KVUserReidentification::distance(component_.get_current_feature_data(), checked->features) >=
            KVUserReidentification::kMatchDistance) {
            KV_WARN(tag_, "RE-IDENTIFICATION Face no longer matches identity (%d/%s), identifying it afresh",
                    checked->number, checked->persistent_id.c_str());
            identity_refused_ = true;
        }
        return 0;
    }
    if (identity == nullptr) return component_.run();
    int code = component_.run_create_features();
    if (code != 0) {
        KV_ERROR(tag_, "Failed to create features for updating identity, error code: %d", code);
        return code;
    }
    // A tracked face can become another person without the track breaking (a cut between scenes
    // with a face at the same place): a descriptor that does not match the face's identity is not
    // averaged into it, and the face is identified afresh.
    KVUserReidentificationFeatureData& features = component_.get_current_feature_data();
    const float d = KVUserReidentification::distance(features, identity->features);
    if (d >= KVUserReidentification::kMatchDistance) {
        KV_WARN(tag_, "RE-IDENTIFICATION Face no longer matches identity (%d/%s), identifying it afresh",
                identity->number, identity->persistent_id.c_str());
        // A refusal is a result and not an error, hence the 0: getPredictions has to follow to act
        // on it.
        identity_refused_ = true;
        return 0;
    }
    code = component_.update_identity(*identity, features);
    if (code != 0) {
        KV_ERROR(tag_, "Failed to update identity, error code: %d", code);
        return code;
    }
    return 0;
}

int KVUserReidentificationTask::getPredictions(SDKFaceData& cur) {
    if (identity_refused_) {
        // Not the person of its identity any more: no identity and no confirmation, but the face
        // has been good for long enough to be identified again on its next good frame. The
        // identities it was kept from were those of the other faces beside the person it was.
        identity_refused_ = false;
        clearIdentity(cur, false);
        cur.reid_excluded_ids.clear();
        cur.reid_refused = true;
        // Must come after clearIdentity, which sets the count to 0. At the limit, the next good
        // frame passes the gate at once.
        cur.reid_stable_frames = ctx_ != nullptr ? ctx_->reid_stable_frames : 5;
        return 0;
    }
    component_.get_predictions(predictions_);
    // Without a valid prediction the record keeps the identity and counters it carried over.
    if (!predictions_.valid) return 0;
    const int32_t agree_limit = ctx_ != nullptr ? ctx_->reid_agree_frames : 20;
    // The prediction that brings in a new number only sets the count to 0 in the else branch. With
    // a limit of 20, that one and 20 more in agreement confirm the face.
    if (cur.reid.current_identity_number == predictions_.current_identity_number) {
        cur.reid_agree_count += 1;
        cur.reid.identities_count = predictions_.identities_count;
        cur.reid.identity = predictions_.identity;
        if (cur.reid_agree_count >= agree_limit) {
            cur.reid_confirmed = true;
            cur.reid_stable_frames = 0;
            cur.reid_agree_count = 0;
            // The update interval starts from the confirmation, so no update falls due right after
            // it.
            cur.reid_last_update = cur.pipeline_frame;
        }
    } else {
        cur.reid = predictions_;
        cur.reid_agree_count = 0;
    }
    cur.reid_predicted = true;
    return 0;
}

// Works on the points and image last given to addData; the Mat argument is not read. Returns null
// when either step fails.
KVUserReidentificationIdentity* KVUserReidentificationTask::run_propose_new_identity(cv::Mat&,
                                                                                     const std::string& name) {
    int code = component_.run_create_features();
    if (code != 0) {
        KV_ERROR(tag_, "Failed to create features for new identity, error code: %d", code);
        return nullptr;
    }
    KVUserReidentificationIdentity proposal(0, component_.get_current_feature_data(), name, "");
    KVUserReidentificationIdentity* out = nullptr;
    code = component_.propose_identity(proposal, &out);
    if (code != 0) {
        KV_ERROR(tag_, "Failed to propose new identity, error code: %d", code);
        return nullptr;
    }
    return out;
}

int KVUserReidentificationTask::remove_persistent_identity(const std::string& id) {
    LockHandle lock = acquireLock();
    // The pointers are compared and dropped before the component removes the identity, since the
    // comparisons read persistent_id through them.
    if (predictions_.valid && predictions_.identity != nullptr && predictions_.identity->persistent_id == id)
        predictions_ = KVUserReidentificationPredictions{};
    if (identity_to_update_ != nullptr && identity_to_update_->persistent_id == id) identity_to_update_ = nullptr;
    if (identity_to_check_ != nullptr && identity_to_check_->persistent_id == id) identity_to_check_ = nullptr;
    return component_.remove_identity(id);
}

// With keep_confirmed the face stays on the confirmed path of the gate, where number 0 leads to a
// new identification at the next update. Without it, the face has to gather stable frames again.
void KVUserReidentificationTask::clearIdentity(SDKFaceData& r, bool keep_confirmed) {
    r.reid.valid = false;
    r.reid.current_identity_number = 0;
    r.reid.identity = nullptr;
    r.reid_stable_frames = 0;
    r.reid_agree_count = 0;
    if (!keep_confirmed) r.reid_confirmed = false;
    r.reid_predicted = false;
}

// The first loop counts the claims on each number and the second settles them, as a verdict needs
// the complete counts. If a confirmed and an unconfirmed face both claim 3, the unconfirmed one
// loses it; two unconfirmed faces both lose it. The pointers must not be null.
void KVUserReidentificationTask::reconcileIdentities(const std::vector<SDKFaceData*>& records) {
    struct Counts {
        int unconfirmed = 0;
        int confirmed = 0;
    };
    std::map<int64_t, Counts> counts;
    std::set<int64_t> confirmed_ids;
    uint32_t largest_count = 0;
    for (SDKFaceData* r : records) {
        largest_count = std::max(largest_count, r->reid.identities_count);
        if (!r->reid.valid) continue;
        const int64_t k = r->reid.current_identity_number;
        // Dropped before counting, so that a claim the face may not make does not cost another
        // face its identity.
        if (r->reid_excluded_ids.count(k) != 0) {
            clearIdentity(*r, false);
            continue;
        }
        if (k < 1) continue;
        if (r->reid_confirmed) {
            counts[k].confirmed += 1;
            confirmed_ids.insert(k);
        } else {
            counts[k].unconfirmed += 1;
        }
    }
    for (SDKFaceData* r : records) {
        const int64_t k = r->reid.current_identity_number;
        if (r->reid.valid && k >= 1) {
            // The counts stay fixed while records are cleared, so of two equal claims both go and
            // the later one does not win by its position.
            const Counts& c = counts[k];
            if (r->reid_confirmed && c.confirmed >= 2) {
                clearIdentity(*r, true);
            } else if (!r->reid_confirmed && (c.confirmed >= 1 || c.unconfirmed >= 2)) {
                clearIdentity(*r, false);
            }
        }
        // Runs after the clearing: an unconfirmed face that has just lost 3 to a confirmed one now
        // has number 0, so 3 joins its exclusions and a later claim to it is dropped in the first
        // loop.
        for (int64_t id : confirmed_ids)
            if (id != r->reid.current_identity_number) r->reid_excluded_ids.insert(id);
        // Gives the records of one call the same count, including those whose own value was
        // behind.
        r->reid.identities_count = largest_count;
    }
}

}  // namespace tvk
