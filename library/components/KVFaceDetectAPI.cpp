#include "components/KVFaceDetectAPI.h"

#include <opencv2/imgproc.hpp>

#include "components/KVFaceDetect.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

bool largeEnough(const KVBoundingBox& b) {
    const auto w = static_cast<std::uint32_t>(b.width);
    const auto h = static_cast<std::uint32_t>(b.height);
    return w * w + h * h > KVFaceDetectAPI::kMinimumSquaredDiagonal;
}

}  // namespace

KVFaceDetectAPI::KVFaceDetectAPI(KVFaceDetectorType type_) : type(type_) {
    if (type == KV_FACE_DETECTOR_YUNET) {
        detector = std::make_unique<KVFaceDetectorYuNet>();
    } else {
        KV_ERROR(tag, "INVALID FACE DETECTOR (%d)", static_cast<int>(type));
    }
}

KVFaceDetectAPI::~KVFaceDetectAPI() = default;

int KVFaceDetectAPI::init() {
    if (!detector) {
        KV_ERROR("KV.FaceDetect", "Face Detector not initialized");
        return RCODE_ERROR;
    }
    return detector->init();
}

void KVFaceDetectAPI::set_nthreads(const std::uint16_t& n) {
    if (detector) detector->set_nthreads(n);
}

void KVFaceDetectAPI::set_largest_face_enabled(bool enabled) {
    if (detector) detector->set_largest_face_enabled(enabled);
}

void KVFaceDetectAPI::set_maximum_number_faces(int n) {
    if (detector) detector->set_maximum_number_faces(n);
}

int KVFaceDetectAPI::detect(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                            std::uint8_t* data, KVFaceDetection& result) {
    if (!detector) {
        KV_ERROR(tag, "Face Detector not initialized");
        return RCODE_ERROR;
    }
    // Images that cannot be analysed count as frames without a face.
    if (data == nullptr || width == 0 || height == 0 || (channels != 1 && channels != 3 && channels != 4)) {
        KV_ERROR(tag, "CANNOT DETECT FACES IN AN IMAGE OF %u x %u PIXELS WITH %u CHANNEL(S)%s", unsigned(width),
                 unsigned(height), unsigned(channels), data == nullptr ? " AND NO DATA" : "");
        result.main_box = KVBoundingBox{};
        result.valid = false;
        return RCODE_OK_NO_DETECTION;
    }
    if (KVFaceDetect::workingHeight(width, height) == 0) {
        KV_WARN(tag, "IMAGE OF %u x %u PIXELS IS TOO WIDE TO DETECT FACES", unsigned(width), unsigned(height));
        result.main_box = KVBoundingBox{};
        result.valid = false;
        return RCODE_OK_NO_DETECTION;
    }

    const cv::Mat frame(height, width, CV_8UC(channels), data);
    KVBoundingBox main{};
    std::vector<KVBoundingBox> boxes;
    // A face that reaches past the picture's edge (a close face whose chin or forehead is cut, a
    // person at the side of the picture) is kept like any other: the tracker cuts past the edge, and
    // such a face must neither go unanalysed nor hide the other faces of the picture. The detector's
    // own answer (1 when its main box is not inside the image) therefore decides nothing here.
    const int code = detector->detect(frame, main, boxes);

    if (main.width == 0 || main.height == 0) {
        if (code != RCODE_OK) return code;
        result.main_box = KVBoundingBox{};
        result.valid = false;
        return RCODE_OK_NO_DETECTION;
    }

    std::vector<KVBoundingBox> kept;
    kept.reserve(boxes.size());
    for (const auto& b : boxes) {
        if (largeEnough(b)) kept.push_back(b);
    }
    if (kept.empty()) {
        KV_WARN(tag, "ALL DETECTED FACE(S) RESOLUTION IS NOT SUFFICIENT");
        return RCODE_OK_NO_DETECTION;
    }
    if (kept.size() != boxes.size()) {
        KV_WARN(tag, "ADDITIONAL FACE(S) DETECTED BUT THEIR RESOLUTION IS NOT SUFFICIENT");
    }

    if (!largeEnough(main)) {
        // The main face was too small to keep: the main face is chosen again
        // among the faces that remain.
        detector->pickLargestFace(kept, main);
    }

    result.main_box = main;
    result.boxes.insert(result.boxes.end(), kept.begin(), kept.end());
    result.valid = true;
    return RCODE_OK;
}

void KVFaceDetectAPI::reset() {
    if (detector) detector->reset();
}

void KVFaceDetectAPI::overlay(const std::uint16_t& width, const std::uint16_t& height, const std::uint16_t& channels,
                              std::uint8_t* data, const KVFaceDetection& detection) {
    if (!detection.valid || data == nullptr || width == 0 || height == 0 || channels == 0 || channels > 4) return;
    cv::Mat image(height, width, CV_8UC(channels), data);
    auto rect = [](const KVBoundingBox& b) { return cv::Rect(b.x, b.y, b.width, b.height); };
    cv::rectangle(image, rect(detection.main_box), cv::Scalar(0, 255, 255, 255), 2, cv::LINE_8);
    const cv::Scalar other = channels == 1 ? cv::Scalar(127, 0, 255, 255) : cv::Scalar(255, 0, 255, 255);
    for (const auto& b : detection.boxes) {
        if (b == detection.main_box) continue;
        cv::rectangle(image, rect(b), other, 1, cv::LINE_8);
    }
}

void KVFaceDetectAPI::overlay() {
    if (detector) detector->overlay();
}

}  // namespace tvk
