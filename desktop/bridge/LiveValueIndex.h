// Where each per-face value stands in the values array of
// sdk_get_multi_face_data: face i's values are the kLiveValueCount floats from
// values[kLiveValueCount * i], at these offsets. The bridge writes them and the
// live-frame record reads them by these names only.
#pragma once

namespace kvbridge {

enum LiveValueIndex : int {
  kLiveValence = 0,            // -1..1, as the library gives it
  kLiveArousal = 1,            // -1..1
  kLiveDominance = 2,          // as the library gives it
  kLiveTalking = 3,            // 1 while the face is talking, else 0
  kLiveUnused = 4,             // always 0
  kLiveValenceConfidence = 5,  // the valence's confidence
  kLiveQualityAcceptable = 6,  // 1 or 0: the image-quality flags
  kLiveQualityBlurry = 7,
  kLiveQualityTooDark = 8,
  kLiveQualityTooBright = 9,
  kLiveFaceIdValid = 10,  // 1 when the face's id is valid, else 0
  kLiveHeadPitch = 11,    // degrees
  kLiveHeadYaw = 12,
  kLiveHeadRoll = 13,
  kLiveGazeYaw = 14,  // degrees; 0 while the gaze is not valid
  kLiveGazePitch = 15,
  kLiveValueCount = 16,  // values per face
};

}  // namespace kvbridge
