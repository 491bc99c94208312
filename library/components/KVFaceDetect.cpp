/*
 * Turns a frame of any usable size into face boxes in that frame's own pixels. The frame is scaled
 * to the working width, given to the network, and the rows that come back are scaled up, cut to
 * the face limit and searched for the main face. Each detect call also records the frame, the
 * boxes and the main box for overlay, and init must have succeeded before it.
 */
#include "components/KVFaceDetect.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

int KVFaceDetect::verify_bb(const cv::Mat& frame, const KVBoundingBox& box) {
    // Summed in 64 bits because x + width may exceed 32. In a frame 640 wide, x 600 with width 39
    // ends at 639 and passes; width 40 ends at 640 and does not.
    const std::int64_t right = std::int64_t(box.x) + box.width;
    const std::int64_t bottom = std::int64_t(box.y) + box.height;
    if (box.x < 0 || box.y < 0 || right >= frame.cols || bottom >= frame.rows) return 1;
    return 0;
}

void KVFaceDetect::pickLargestFace(const std::vector<KVBoundingBox>& list, KVBoundingBox& main) const {
    if (list.empty()) return;
    // The detector lists faces by falling score, so the first box is the most certain one.
    if (!largest_face) {
        main = list.front();
        return;
    }
    size_t best = 0;
    std::int64_t best_area = std::int64_t(list[0].width) * list[0].height;
    for (size_t i = 1; i < list.size(); ++i) {
        const std::int64_t area = std::int64_t(list[i].width) * list[i].height;
        if (area > best_area) {
            best = i;
            best_area = area;
        }
    }
    main = list[best];
}

void KVFaceDetect::reset() {
    boxes.clear();
    main_box = KVBoundingBox{};
}

void KVFaceDetect::overlay() {
    if (last_frame.empty()) return;
    auto rect = [](const KVBoundingBox& b) { return cv::Rect(b.x, b.y, b.width, b.height); };
    cv::rectangle(last_frame, rect(main_box), cv::Scalar(0, 255, 255, 0), 2, cv::LINE_8);
    for (const auto& b : boxes) {
        // Compared by value, so a box identical to the main one is skipped as well.
        if (b == main_box) continue;
        cv::rectangle(last_frame, rect(b), cv::Scalar(255, 0, 255, 0), 1, cv::LINE_8);
    }
}

int KVFaceDetect::workingHeight(int columns, int rows) {
    if (columns <= 0 || rows <= 0) return 0;
    // The product is truncated: 1280 x 720 gives 180, while 1000 x 3 gives 0.96 and so 0, which
    // detect refuses.
    return static_cast<int>(float(kWorkingWidth) * (float(rows) / float(columns)));
}

int KVFaceDetectorYuNet::init() {
    // A second call keeps the open network, so a thread count set after the first has no effect on
    // it. The square input size below is provisional: detect sets the real one for each frame.
    if (detector) return 0;
    // The network is decrypted in memory, opened through the shared session
    // pool and the plaintext wiped straight away.
    detector = KVFaceDetectorYN::create(models::face_detection_model(), cv::Size(kWorkingWidth, kWorkingWidth), 0.6f,
                                        0.3f, 5000, nthreads == 0 ? 1 : nthreads);
    if (!detector) {
        KV_ERROR(tag, "MODELS LOAD | Face Detector YU NET");
        return 1;
    }
    return 0;
}

int KVFaceDetectorYuNet::detect(const cv::Mat& frame, KVBoundingBox& main, std::vector<KVBoundingBox>& list) {
    last_frame = frame;
    main_box = main;
    boxes.clear();
    if (!detector) {
        KV_ERROR(tag, "Face Detector not initialized");
        return 1;
    }

    const int h = workingHeight(frame.cols, frame.rows);
    const int channels = frame.channels();
    if (frame.empty() || frame.depth() != CV_8U || h == 0 || (channels != 1 && channels != 3 && channels != 4)) {
        return verify_bb(frame, main);
    }
    const cv::Size working(kWorkingWidth, h);
    detector->setInputSize(working);
    cv::Mat faces;
    int rc = 0;
    if (channels == 3) {
        rc = detector->detectScaled(frame, resized_frame, faces);
    } else {
        // Grey and four-channel frames become BGR after scaling, on the small copy.
        KVFaceDetectorYN::resizeBilinear(frame, resized_frame, working);
        cv::cvtColor(resized_frame, resized_frame, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        rc = detector->detect(resized_frame, faces);
    }
    if (rc != 0) return 1;

    // The caller's list may already hold boxes. New ones are appended, and only those from this
    // index on are scaled, cut and searched.
    const size_t first = list.size();
    for (int r = 0; r < faces.rows; ++r) {
        const float* row = faces.ptr<float>(r);
        list.push_back(KVBoundingBox{static_cast<std::int32_t>(row[0]), static_cast<std::int32_t>(row[1]),
                                     static_cast<std::int32_t>(row[2]), static_cast<std::int32_t>(row[3])});
    }

    // The axes need separate factors because the working height was truncated: 1000 x 333 becomes
    // 320 x 106, so sx is 0.32 and sy about 0.318.
    const float sx = float(kWorkingWidth) / float(frame.cols);
    const float sy = float(h) / float(frame.rows);
    for (size_t i = first; i < list.size(); ++i) {
        KVBoundingBox& b = list[i];
        b.x = static_cast<std::int32_t>(float(b.x) / sx);
        b.width = static_cast<std::int32_t>(float(b.width) / sx);
        b.y = static_cast<std::int32_t>(float(b.y) / sy);
        b.height = static_cast<std::int32_t>(float(b.height) / sy);
    }

    // A negative limit means no limit. The cut comes before the main face is picked, so a larger
    // face beyond the limit cannot become the main one.
    if (max_faces >= 0 && list.size() > first + size_t(max_faces)) list.resize(first + size_t(max_faces));

    pickLargestFace(std::vector<KVBoundingBox>(list.begin() + std::ptrdiff_t(first), list.end()), main);

    boxes.assign(list.begin() + std::ptrdiff_t(first), list.end());
    main_box = main;
    return verify_bb(frame, main);
}

}  // namespace tvk
