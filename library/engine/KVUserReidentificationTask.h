#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/KVUserReidentificationAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// The re-identification task shared by all faces of an engine. Per face and frame it decides
// whether the conditions allow a descriptor (the gate), runs an identification or an update of the
// face's identity, and gathers the agreeing answers before a face takes an identity. Every use goes
// through its lock.
class KVUserReidentificationTask : public KVTask {
public:
    // Binds the embedded descriptor network at init.
    KVUserReidentificationTask();
    // Binds the given network instead (same interface as the embedded one).
    explicit KVUserReidentificationTask(const EncryptedModel& model);

    int init(SDKContext* ctx) override;
    void reset() override;
    LockHandle acquireLock() override { return LockHandle(mutex_); }
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) override { return true; }
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) override {}

    // Enrolment: the descriptor of the face handed in by addData, proposed as an identity under
    // name. The caller holds the lock. The identity the component gave back (an existing one when
    // the descriptor is that identity's), or null.
    KVUserReidentificationIdentity* run_propose_new_identity(cv::Mat& image, const std::string& name);
    // Takes the lock; forgets the identity with this persistent id (the task's own result and a
    // pending update of it included). The component's code.
    int remove_persistent_identity(const std::string& id);

    // Identities held by several faces of one frame are settled: unconfirmed holders of an index
    // that another face holds give it up, and confirmed indices are excluded for the other faces.
    static void reconcileIdentities(const std::vector<SDKFaceData*>& records);
    // Clears a face's identity (index, pointer, validity and the evidence towards it).
    static void clearIdentity(SDKFaceData& record, bool keep_confirmed);

    // Whether the gate would let this face run, without its messages or any change: to compute
    // the descriptors of a frame's due faces ahead, several at once (prepareDescriptors, then
    // computeDescriptor(k, ...) for each on any thread; the runs that follow take them). The
    // caller holds the lock from prepareDescriptors to discardDescriptors.
    bool wouldRun(const SDKFaceData& cur, const SDKFaceData& prev) const;
    int prepareDescriptors(size_t n);
    void computeDescriptor(size_t k, const SDKFaceData& cur, const cv::Mat& image);
    void discardDescriptors();

    KVUserReidentificationAPI& component() { return component_; }
    // The skip or run reason of the last gate (for tests).
    const std::string& lastGateMessage() const { return last_message_; }
    const KVUserReidentificationIdentity* pendingUpdate() const { return identity_to_update_; }

private:
    // The gate's conditions on a face.
    struct Conditions {
        float ratio = 1.0f;
        bool ratio_ok = false, visible = false, angles_ok = false, all_good = false;
    };
    Conditions conditions(const SDKFaceData& cur, const SDKFaceData& prev) const;
    // A confirmed face taken up again whose identity is still to be compared with it.
    static bool checkDue(const SDKFaceData& r) {
        return r.reid_check_pending && r.reid.valid && r.reid.identity != nullptr &&
               r.reid.current_identity_number >= 1;
    }

    const char* tag_ = "KV.Quorin";
    KVUserReidentificationAPI component_;
    std::optional<EncryptedModel> model_;
    KVUserReidentificationPredictions predictions_;
    SDKContext* ctx_ = nullptr;
    std::mutex mutex_;
    KVUserReidentificationIdentity* identity_to_update_ = nullptr;
    KVUserReidentificationIdentity* identity_to_check_ = nullptr;  // compared with the face, not updated
    bool identity_refused_ = false;  // the face of the last update or check did not match the identity
    std::string last_message_;
    cv::Mat image_;  // the frame handed to the component, kept alive until the run
};

}  // namespace tvk
