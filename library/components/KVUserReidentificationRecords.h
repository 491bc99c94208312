#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace tvk {

// A face descriptor: 512 values of unit Euclidean length as produced by the re-identification network.
using KVUserReidentificationFeatureData = std::array<float, 512>;

// One known identity.
class KVUserReidentificationIdentity {
public:
    KVUserReidentificationIdentity() { features.fill(0.0f); }
    KVUserReidentificationIdentity(int number, const KVUserReidentificationFeatureData& features,
                                   const std::string& name, const std::string& persistent_id)
        : number(number), features(features), user_facing_name(name), persistent_id(persistent_id) {}

    int32_t number = 0;                          // 1-based; 0 on a proposal that has no number yet
    KVUserReidentificationFeatureData features;  // the identity's descriptor
    std::string user_facing_name;
    std::string persistent_id;  // 64 lower-case hexadecimal characters (SHA-256 text of a descriptor)
};

// What the re-identification said about the current face.
struct KVUserReidentificationPredictions {
    uint32_t identities_count = 0;
    int32_t current_identity_number = 0;                 // 0: none
    KVUserReidentificationIdentity* identity = nullptr;  // not owned; valid until removed or reset
    bool valid = false;
};

}  // namespace tvk
