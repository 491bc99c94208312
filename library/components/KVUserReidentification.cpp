/*
 * Turns a face's landmarks and image into a 512-value descriptor and looks it up among the
 * identities held in memory. Points and image are set first; a run then warps the face onto fixed
 * anchor points, crops it, feeds the network, scales the output to length 1 and takes the nearest
 * identity under the match distance, or adds a new one. Descriptors can also be computed ahead on
 * separate networks, and a run takes such a result when points and image agree. The current
 * identity is a pointer into the list, so it is cleared before its element is freed.
 */
#include "components/KVUserReidentification.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "runtime/KVFileRead.h"
#include "runtime/KVLog.h"
#include "runtime/KVResourceAPI.h"

namespace tvk {

namespace {

// Identity colours (blue, green, red, alpha), by (number - 1) mod 21.
const cv::Scalar kPalette[21] = {{0, 0, 255, 255},   {0, 255, 0, 255},   {255, 0, 0, 255},   {255, 255, 0, 255},
                                 {255, 0, 255, 255}, {0, 255, 255, 255}, {255, 128, 0, 255}, {128, 0, 255, 255},
                                 {0, 128, 255, 255}, {128, 255, 0, 255}, {255, 0, 128, 255}, {128, 128, 0, 255},
                                 {0, 128, 128, 255}, {128, 0, 128, 255}, {0, 64, 128, 255},  {64, 0, 128, 255},
                                 {128, 64, 0, 255},  {64, 128, 0, 255},  {128, 0, 64, 255},  {64, 64, 0, 255},
                                 {0, 64, 0, 255}};

// The wide black pass comes first and the narrow white one on top, which leaves a dark outline
// that keeps the text readable on any background.
void drawLabel(cv::Mat& canvas, const std::string& text, cv::Point at) {
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 0, 255), 6, cv::LINE_AA);
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 255, 255, 255), 2, cv::LINE_AA);
}

// A channel count of 0 becomes 1, since a matrix type needs at least one channel.
int matType(uint16_t channels) { return CV_MAKETYPE(CV_8U, std::max<int>(1, channels)); }

// A number as the standard conversion reads it: leading blanks skipped, anything after the number
// ignored; the text of the error when there is no number. Independent of the process locale.
bool parseFloat(const std::string& piece, float& value, std::string& error) {
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over
    // here: " +0.5" is read from the "0".
    size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
    if (i < piece.size() && piece[i] == '+') ++i;
    const char* first = piece.data() + i;
    const char* last = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
        error = "value out of range";
        return false;
    }
    if (ec != std::errc() || ptr == first) {
        error = "not a number";
        return false;
    }
    return true;
}

}  // namespace

// The anchors are x, y pairs in the aligned image, in the order of anchor_indices (rows 30, 36,
// 45); the two orders have to change together. After the halving and the margin of 8 in
// extract_features, the first anchor (132.5, 122.7) lies near (58, 53) in the crop.
KVUserReidentification::KVUserReidentification()
    : anchor_points(132.534f, 122.7467f, 79.1608f, 87.0376f, 176.8392f, 87.0376f), source_points(cv::Matx32f::zeros()) {
    current_features.fill(0.0f);
}

int KVUserReidentification::init(const EncryptedModel& model) {
    if (initialised) {
        KV_WARN(tag, "Model is already initialized");
        return 0;
    }
    initialised = true;
    // Kept because prepare_features starts its extra networks later from the same model.
    this->model = model;
    return network.init(model);
}

// Surplus values of the longer vector are dropped. With no points the matrix is empty, which
// compute_features reports as points not set.
void KVUserReidentification::set_face_points(const std::vector<float>& x, const std::vector<float>& y) {
    const size_t n = std::min(x.size(), y.size());
    face_points = cv::Mat(static_cast<int>(n), 2, CV_32F);
    for (size_t i = 0; i < n; ++i) {
        face_points.at<float>(static_cast<int>(i), 0) = x[i];
        face_points.at<float>(static_cast<int>(i), 1) = y[i];
    }
}

void KVUserReidentification::set_image(const uint16_t& width, const uint16_t& height, const uint16_t& channels,
                                       uint8_t* data) {
    image_channels = channels;
    if (data == nullptr || width == 0 || height == 0) {
        image = cv::Mat();
        return;
    }
    // A header without a copy: the caller's buffer has to outlive every use of image, and
    // overlay(x, y) draws into it. Rows are taken as packed, width * 3 bytes apart. The type is
    // 3-channel whatever channels says, so compute_features checks image_channels before it reads
    // a pixel.
    image = cv::Mat(height, width, CV_8UC3, data);
}

// ---------------------------------------------------------------------------------------------
// Features

cv::Mat KVUserReidentification::alignment_transform(const cv::Mat& points) const {
    // Rows 30, 36 and 45 are read without a check, so points needs at least 46 rows;
    // compute_features makes sure of that before it gets here.
    cv::Matx32f src;
    for (int r = 0; r < 3; ++r) {
        src(r, 0) = points.at<float>(anchor_indices[r], 0);
        src(r, 1) = points.at<float>(anchor_indices[r], 1);
    }
    // Moves the three points so that their mean is the origin and gives the root of the summed
    // squares as their size. Position and size are thus taken out, and only the rotation is left
    // to solve.
    auto centre = [](const cv::Matx32f& m, cv::Vec2f& mean, cv::Matx32f& centred, float& norm) {
        mean = cv::Vec2f((m(0, 0) + m(1, 0) + m(2, 0)) / 3.0f, (m(0, 1) + m(1, 1) + m(2, 1)) / 3.0f);
        double sum = 0.0;
        for (int r = 0; r < 3; ++r) {
            centred(r, 0) = m(r, 0) - mean[0];
            centred(r, 1) = m(r, 1) - mean[1];
            sum +=
                static_cast<double>(centred(r, 0)) * centred(r, 0) + static_cast<double>(centred(r, 1)) * centred(r, 1);
        }
        norm = std::sqrt(static_cast<float>(sum));
    };
    cv::Vec2f anchor_mean, source_mean;
    cv::Matx32f a, s;
    float anchor_norm = 0.0f, source_norm = 0.0f;
    centre(anchor_points, anchor_mean, a, anchor_norm);
    centre(src, source_mean, s, source_norm);
    // Three coinciding points have size 0, so the division below gives non-finite values; they
    // carry through to the transform, where im_transform rejects them.
    a = a * (1.0f / anchor_norm);
    s = s * (1.0f / source_norm);

    // Orthogonal Procrustes: R = U V^T maps the normalised source onto the normalised anchor.
    cv::Matx22f m = a.t() * s;
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(m), w, u, vt, cv::SVD::FULL_UV);
    cv::Mat r = u * vt;
    // The singular values sum to 1 when the source is an exact scaled and rotated copy of the
    // anchors, and to less otherwise. An exact face twice the anchor's size thus gets scale 0.5,
    // and a poorer fit is shrunk further, as least squares asks.
    const float scale = anchor_norm / source_norm * (w.at<float>(0) + w.at<float>(1));
    cv::Mat t(2, 3, CV_32F);
    for (int i = 0; i < 2; ++i) {
        const float rotated = r.at<float>(i, 0) * source_mean[0] + r.at<float>(i, 1) * source_mean[1];
        t.at<float>(i, 0) = scale * r.at<float>(i, 0);
        t.at<float>(i, 1) = scale * r.at<float>(i, 1);
        // The shift sends the mean of the source points exactly onto the mean of the anchors,
        // after rotation and scale.
        t.at<float>(i, 2) = anchor_mean[i] - scale * rotated;
    }
    return t;
}

int KVUserReidentification::im_transform(const cv::Mat& points, const cv::Mat& image, cv::Mat& aligned,
                                         bool report) const {
    return im_transform(points, image, aligned, crop_size, report);
}

int KVUserReidentification::im_transform(const cv::Mat& points, const cv::Mat& image, cv::Mat& aligned, int side,
                                         bool report) const {
    const cv::Mat transform = alignment_transform(points);
    // Index i walks the 2 x 3 matrix row by row: i = 4 is row 1, column 1. One bad entry is enough
    // to refuse, before the warp uses it.
    for (int i = 0; i < 6; ++i) {
        if (!std::isfinite(transform.at<float>(i / 3, i % 3))) {
            if (report) KV_ERROR(tag, "Face points do not define an alignment (coinciding or invalid points)");
            return 1;
        }
    }
    // warpAffine takes the forward map, image to aligned, and inverts it itself. A smaller side
    // cuts off the right and bottom only, as the origin stays. Areas outside the image come out
    // black.
    cv::warpAffine(image, aligned, transform, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0, 0, 0));
    return 0;
}

int KVUserReidentification::extract_features(const cv::Mat& points, const cv::Mat& image, cv::Mat& crop,
                                             bool report) const {
    const cv::Rect roi(8, 8, kCropSize, kCropSize);
    // The crop is read from the aligned image halved: its pixels come from the aligned image's first
    // 2 x (8 + 112) rows and columns only (each pixel of the half image averages a 2 x 2 block), so
    // the warp stops there. The halving scale and so every pixel read stay as for the whole image.
    const int needed = 2 * (roi.x + roi.width);
    // With crop_size 256, needed is 2 * (8 + 112) = 240, so 240 x 240 pixels are warped and halved
    // to 120 x 120, just enough for the region. An odd crop_size would not halve by exactly 2, so
    // it keeps its full side.
    const int side = crop_size % 2 == 0 && crop_size > needed ? needed : crop_size;
    cv::Mat aligned;
    if (im_transform(points, image, aligned, side, report) != 0) return 1;
    cv::Mat half;
    cv::resize(aligned, half, cv::Size(side / 2, side / 2), 0, 0, cv::INTER_LINEAR);
    // Reached when crop_size is under 240: 200, for example, halves to 100, short of the 120 rows
    // and columns the region needs.
    if (half.cols < roi.x + roi.width || half.rows < roi.y + roi.height) {
        if (report) KV_ERROR(tag, "ROI is out of bounds of the transformed image");
        return 1;
    }
    cv::Mat rgb;
    // The region is only a view into half; the conversion writes it to a matrix of its own, with
    // packed rows, as the raw tensor pointer in compute_features requires.
    cv::cvtColor(half(roi), rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(crop, CV_32FC3, 1.0 / 255.0);
    return 0;
}

// Works on its arguments and changes no member, which lets compute_prepared call it on several
// threads as long as each has its own net, crop and out. out is written only after the last check,
// so a failure leaves it untouched. Codes from the network are passed on as they are.
int KVUserReidentification::compute_features(KVONNXAPI& net, const cv::Mat& points, const cv::Mat& image,
                                             uint16_t channels, cv::Mat& crop, KVUserReidentificationFeatureData& out,
                                             bool report) const {
    if (points.empty()) {
        if (report) KV_ERROR(tag, "Face points not set");
        return 1;
    }
    if (image.empty()) {
        if (report) KV_ERROR(tag, "Image not set");
        return 1;
    }
    if (static_cast<size_t>(points.rows) < kMinimumPoints) {
        if (report)
            KV_ERROR(tag, "Too few face points (%d): the alignment needs at least %zu", points.rows, kMinimumPoints);
        return 1;
    }
    if (channels != 3) {
        if (report)
            KV_ERROR(tag, "Image has %u channels: the face descriptor needs a 3-channel BGR image",
                     static_cast<unsigned>(channels));
        return 1;
    }
    if (extract_features(points, image, crop, report) != 0) return 1;

    // The floats go in as the crop holds them, three interleaved values per pixel, with no
    // reordering into colour planes.
    int code = net.set_input_tensor(0, reinterpret_cast<float*>(crop.data));
    if (code != 0) return code;
    code = net.run();
    if (code != 0) return code;
    float* output = nullptr;
    code = net.get_output_tensor(0, output);
    if (code != 0) return code;
    size_t size = 0;
    if (output == nullptr || net.get_output_tensor_size(0, size) != 0 || size < kFeatureCount) {
        if (report) KV_ERROR(tag, "The descriptor network gave %zu values, %zu expected", size, kFeatureCount);
        return 1;
    }
    double sum = 0.0;
    for (size_t i = 0; i < kFeatureCount; ++i) sum += static_cast<double>(output[i]) * output[i];
    const float norm = static_cast<float>(std::sqrt(sum));
    // Written as a negated comparison so that a NaN norm fails too; infinity is caught by the
    // second test.
    if (!(norm > 0.0f) || !std::isfinite(norm)) {
        if (report) KV_ERROR(tag, "The face descriptor has no length (norm %f): no features for this face", norm);
        return 1;
    }
    // At length 1 the squared distance of two descriptors is 2 - 2 * cosine, between 0 and 4. The
    // match limit of 0.86 therefore means a cosine above 0.57.
    for (size_t i = 0; i < kFeatureCount; ++i) out[i] = output[i] / norm;
    return 0;
}

// Results of the previous face are cleared first, so a failed run leaves no current identity and a
// descriptor of zeros. A descriptor computed ahead is tried before the network is run.
int KVUserReidentification::run_create_features() {
    current_identity = nullptr;
    valid = false;
    current_features.fill(0.0f);
    if (take_prepared()) return 0;
    return compute_features(network, face_points, image, image_channels, face_crop, current_features, true);
}

// Needs init first. Entries are reused and the vector only grows; growth can move the entries, so
// no compute_prepared may be running meanwhile. After a failure the entries already built stay,
// and compute_prepared ignores an index beyond them.
int KVUserReidentification::prepare_features(size_t n) {
    if (!initialised) return 1;
    for (Prepared& p : prepared) p.ready = false;
    while (prepared.size() < n) {
        Prepared p;
        p.net = std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU);
        // 0 means no thread count was set, so the network keeps its own default. A later
        // set_nthreads does not reach entries that already exist.
        if (nthreads != 0) p.net->set_nthreads(nthreads);
        if (p.net->init(model) != 0) return 1;  // the same model: the process's session is shared
        prepared.push_back(std::move(p));
    }
    return 0;
}

void KVUserReidentification::compute_prepared(size_t k, const std::vector<float>& x, const std::vector<float>& y,
                                              const cv::Mat& image) {
    if (k >= prepared.size()) return;
    Prepared& p = prepared[k];
    // The entry stays not ready until everything has succeeded, so after a failure the run simply
    // computes the face itself.
    p.ready = false;
    // Packed rows are required because take_prepared compares only pointer and size with the
    // packed header made by set_image; the same pointer with another row stride would mean other
    // pixels.
    if (image.empty() || image.type() != CV_8UC3 || !image.isContinuous()) return;
    // The points and image as set_face_points and set_image hold them.
    const size_t n = std::min(x.size(), y.size());
    p.points.create(static_cast<int>(n), 2, CV_32F);
    for (size_t i = 0; i < n; ++i) {
        p.points.at<float>(static_cast<int>(i), 0) = x[i];
        p.points.at<float>(static_cast<int>(i), 1) = y[i];
    }
    // Pointer and size stand for the image, and its contents are not compared later. The pixels
    // must therefore stay unchanged until the entry is taken or discarded.
    p.image_data = image.data;
    p.image_size = image.size();
    // Failures are not logged here, since the run that finds no ready entry repeats the work with
    // report set and logs them then.
    p.ready = compute_features(*p.net, p.points, image, 3, p.crop, p.features, false) == 0;
}

void KVUserReidentification::discard_prepared() {
    // Only the flags fall; networks and buffers stay for the next prepare_features.
    for (Prepared& p : prepared) p.ready = false;
}

bool KVUserReidentification::take_prepared() {
    // Inputs that compute_features would refuse are not looked up, so the refusal and its message
    // come from there.
    if (image.empty() || image_channels != 3 || face_points.empty()) return false;
    for (Prepared& p : prepared) {
        // Points have to agree bit for bit, with no tolerance. Both matrices hold two floats per
        // row in one block, so 46 points compare 46 * 2 * 4 = 368 bytes; the row counts are
        // compared first so that memcmp stays inside both.
        if (!p.ready || p.image_data != image.data || p.image_size != image.size() ||
            p.points.rows != face_points.rows ||
            std::memcmp(p.points.data, face_points.data, p.points.total() * p.points.elemSize()) != 0)
            continue;
        // An entry serves one run only. The swap below hands over its crop and leaves the old
        // buffer to the entry for reuse.
        p.ready = false;
        current_features = p.features;
        cv::swap(face_crop, p.crop);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Matching

float KVUserReidentification::distance(const KVUserReidentificationFeatureData& a,
                                       const KVUserReidentificationFeatureData& b) {
    // The sum never falls, so once it reaches the limit the pair cannot match and the rest is
    // skipped. A result of 0.86 or more is therefore only a lower bound; use full_distance where
    // the real figure matters.
    float sum = 0.0f;
    for (size_t i = 0; i < kFeatureCount; ++i) {
        const float d = a[i] - b[i];
        sum = std::fma(d, d, sum);
        if (sum >= kMatchDistance) return sum;
    }
    return sum;
}

float KVUserReidentification::full_distance(const KVUserReidentificationFeatureData& a,
                                            const KVUserReidentificationFeatureData& b) {
    // Opposite descriptors of length 1 give 4 here, where distance would stop soon after 0.86.
    float sum = 0.0f;
    for (size_t i = 0; i < kFeatureCount; ++i) {
        const float d = a[i] - b[i];
        sum = std::fma(d, d, sum);
    }
    return sum;
}

KVUserReidentificationIdentity* KVUserReidentification::best_match(const KVUserReidentificationFeatureData& features,
                                                                   float& best) {
    KVUserReidentificationIdentity* match = nullptr;
    // Starting at the limit makes one comparison serve both as threshold and as search for the
    // minimum. With no identity under 0.86 the result is null and best stays 0.86; on a tie the
    // earlier identity wins.
    best = kMatchDistance;
    for (auto& identity : identities) {
        const float d = distance(features, identity.features);
        if (d < best) {
            best = d;
            match = &identity;
        }
    }
    return match;
}

int32_t KVUserReidentification::next_number() const {
    // One more than the largest number in use, so a number is never held by two identities.
    int32_t largest = 0;
    // Numbers 1, 2 and 5 give 6, and an empty list gives 1. A number can come back: once 5 is
    // removed, the next one is 3.
    for (const auto& identity : identities) largest = std::max(largest, identity.number);
    return largest + 1;
}

// Pointer and flag change together here, so valid never stands without an identity.
void KVUserReidentification::make_current(KVUserReidentificationIdentity* identity) {
    current_identity = identity;
    valid = identity != nullptr;
}

int KVUserReidentification::run() {
    current_identity = nullptr;
    valid = false;
    const int code = run_create_features();
    if (code != 0) return code;
    float best = 0.0f;
    // A match leaves proposal_created alone: last_proposal_created speaks of the last proposal,
    // not of the last run.
    if (KVUserReidentificationIdentity* match = best_match(current_features, best)) {
        make_current(match);
        return 0;
    }
    // Without a persistent ID the proposal is judged by its descriptor. The search above found
    // nothing under the limit, so this adds a new identity and makes it current.
    return propose_identity(KVUserReidentificationIdentity(0, current_features, "", ""), nullptr);
}

void KVUserReidentification::get_predictions(KVUserReidentificationPredictions& out) const {
    out.identities_count = static_cast<uint32_t>(identities.size());
    // 0 means no current identity, as numbers given by next_number start at 1.
    out.current_identity_number = current_identity != nullptr ? current_identity->number : 0;
    out.identity = current_identity;
    out.valid = valid;
}

// With a persistent ID, that ID alone decides: a known one gives back its identity with the stored
// descriptor and name unchanged, and a new one is added even if its descriptor is close to
// another. Without one, the descriptor decides. The proposal's own number is ignored. The only
// failure is a missing hash, which returns 1, adds nothing and keeps the current identity.
int KVUserReidentification::propose_identity(const KVUserReidentificationIdentity& proposal,
                                             KVUserReidentificationIdentity** out) {
    if (out != nullptr) *out = nullptr;
    // Cleared before the first return, so only the paths that add an element report a creation.
    proposal_created = false;
    if (!proposal.persistent_id.empty()) {
        for (auto& identity : identities) {
            if (identity.persistent_id != proposal.persistent_id) continue;
            KV_INFO(tag, "Proposed identity matches existing identity with persistent ID: %s, using existing identity",
                    proposal.persistent_id.c_str());
            make_current(&identity);
            if (out != nullptr) *out = &identity;
            return 0;
        }
        KV_INFO(tag, "Proposed identity has new persistent ID: %s, adding as new identity",
                proposal.persistent_id.c_str());
        identities.emplace_back(next_number(), proposal.features, proposal.user_facing_name, proposal.persistent_id);
        proposal_created = true;
        make_current(&identities.back());
        if (out != nullptr) *out = &identities.back();
        return 0;
    }

    float best = 0.0f;
    if (KVUserReidentificationIdentity* match = best_match(proposal.features, best)) {
        // Only a practically equal descriptor counts as the same identity. At a distance of 0.3,
        // under the match limit but far over 0.000001, a warning is logged and a new identity is
        // still added.
        if (best < kSameDistance) {
            KV_WARN(tag,
                    "Proposed identity is close to existing identity with ID: %d/%s (distance: %f), using existing "
                    "identity",
                    match->number, match->persistent_id.c_str(), best);
            make_current(match);
            if (out != nullptr) *out = match;
            return 0;
        }
        KV_WARN(tag,
                "Proposed identity is close to existing identity with ID: %d/%s (distance: %f), warning only, creating "
                "new identity",
                match->number, match->persistent_id.c_str(), best);
    }
    std::string persistent_id;
    // The ID is the hash of the 512 floats' bytes, so equal bits give an equal ID.
    if (KVResourceAPI::getSha256OfData(proposal.features.data(), sizeof(float), kFeatureCount, persistent_id) != 0 ||
        persistent_id.empty()) {
        KV_ERROR(tag, "Failed to generate SHA256 hash for feature data");
        return 1;
    }
    identities.emplace_back(next_number(), proposal.features, proposal.user_facing_name, persistent_id);
    proposal_created = true;
    KV_INFO(tag, "New face found and given ID: %d/%s", identities.back().number, persistent_id.c_str());
    make_current(&identities.back());
    if (out != nullptr) *out = &identities.back();
    return 0;
}

// Returns 2 when the number is missing, 1 when nobody holds it and 0 when updated. The descriptor
// is replaced, not averaged; an empty name keeps the old one, and the persistent ID stays although
// the descriptor it may have been hashed from is gone.
int KVUserReidentification::propose_identity_for_existing_id(const KVUserReidentificationIdentity& proposal,
                                                             KVUserReidentificationIdentity** out) {
    if (out != nullptr) *out = nullptr;
    if (proposal.number <= 0) {
        KV_ERROR(tag, "ID must be provided to update an existing identity");
        return 2;
    }
    for (auto& identity : identities) {
        if (identity.number != proposal.number) continue;
        KV_INFO(tag, "Updating existing identity with ID: %d/%s", identity.number, identity.persistent_id.c_str());
        identity.features = proposal.features;
        if (!proposal.user_facing_name.empty()) identity.user_facing_name = proposal.user_facing_name;
        make_current(&identity);
        if (out != nullptr) *out = &identity;
        return 0;
    }
    KV_ERROR(tag, "No existing identity found with ID: %d", proposal.number);
    return 1;
}

int KVUserReidentification::update_identity(KVUserReidentificationIdentity& identity,
                                            KVUserReidentificationFeatureData& features) {
    const float d = full_distance(identity.features, features);
    KV_INFO(tag, "RE-IDENTIFICATION Updating identity (%d/%s) with distance: %f", identity.number,
            identity.persistent_id.c_str(), d);
    // Each update gives the new descriptor half the weight, so older ones fade: after three
    // updates the first counts for 1/8. identity is changed in place, so pass the list's element
    // rather than a copy.
    for (size_t i = 0; i < kFeatureCount; ++i) identity.features[i] = (identity.features[i] + features[i]) / 2.0f;
    return 0;
}

int KVUserReidentification::remove_identity(const std::string& persistent_id) {
    for (auto it = identities.begin(); it != identities.end(); ++it) {
        if (it->persistent_id != persistent_id) continue;
        // Has to come before the erase, or current_identity would point at freed memory. Pointers
        // to other identities stay valid, as list elements do not move.
        if (current_identity == &*it) {
            current_identity = nullptr;
            valid = false;
        }
        identities.erase(it);
        return 0;
    }
    KV_ERROR(tag, "Identity not found when attempting to remove identity.");
    return 1;
}

// Only the link to the current identity is dropped; the known identities and the last descriptor
// stay.
void KVUserReidentification::set_no_face() {
    valid = false;
    current_identity = nullptr;
}

// Pointers to identities handed out earlier end here, and numbering starts again at 1. The
// networks, the model, the points and the image are kept.
void KVUserReidentification::reset() {
    valid = false;
    current_identity = nullptr;
    identities.clear();
    discard_prepared();
}

// ---------------------------------------------------------------------------------------------
// Descriptor file

void KVUserReidentification::save_face_descriptors(const char* path) {
    // A null path is replaced because the stream's constructor may not be given null; the test
    // below then refuses it. An existing file is emptied on opening.
    std::ofstream file(path != nullptr ? path : "", std::ios::out | std::ios::trunc);
    if (path == nullptr || !file.is_open()) {
        KV_ERROR(tag, "Failed to save face descriptors to file");
        return;
    }
    // Under a locale with a decimal comma, 0.5 would be written as "0,5" and read back as two
    // values.
    file.imbue(std::locale::classic());
    for (const auto& identity : identities) {
        for (size_t i = 0; i < kFeatureCount; ++i) {
            if (i > 0) file << ",";
            // Only descriptor values are written, with the stream's default of six significant
            // digits: 0.0123456789 becomes 0.0123457. Numbers, names and persistent IDs are not
            // saved; loading assigns new ones.
            file << identity.features[i];
        }
        file << "\n";
    }
}

bool KVUserReidentification::load_face_descriptors(const char* path) {
    // A regular file of a sensible size only: a FIFO or a device is refused before it is read.
    std::string text, why;
    if (path == nullptr || !read_regular_file(path, kDescriptorFileLimit, text, why)) {
        KV_ERROR(tag, "Failed to open file for reading: %s", path != nullptr ? path : "");
        if (!why.empty()) KV_ERROR(tag, "%s", why.c_str());
        return false;
    }
    std::istringstream file(text);
    std::string line;
    // One line is one descriptor. The first bad line ends the load with false, while identities
    // from the lines before it stay. A blank line counts as bad, as it holds 0 values.
    while (std::getline(file, line)) {
        KVUserReidentificationFeatureData features{};
        size_t count = 0;
        std::stringstream pieces(line);
        std::string piece;
        while (std::getline(pieces, piece, ',')) {
            float value = 0.0f;
            std::string error;
            if (!parseFloat(piece, value, error)) {
                KV_ERROR(tag, "Could not parse value: '%s' exception: %s", piece.c_str(), error.c_str());
                return false;
            }
            // Counting goes on past the last slot without storing, so an overlong line is caught
            // by the width check below.
            if (count < kFeatureCount) features[count] = value;
            ++count;
        }
        // A line ending in "," holds an empty last value.
        if (!line.empty() && line.back() == ',') {
            KV_ERROR(tag, "Could not parse value: '' exception: not a number");
            return false;
        }
        if (count != kFeatureCount) {
            KV_ERROR(tag, "Could not read the data: incorrect width");
            return false;
        }
        // Lines go through the usual proposal path: a line equal to a known descriptor adds
        // nothing, and the identity of the last accepted line ends up as the current one.
        propose_identity(KVUserReidentificationIdentity(0, features, "", ""), nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Overlays

void KVUserReidentification::overlay(float x, float y) {
    if (!valid || image.empty() || current_identity == nullptr) return;
    // Number and count are independent: with identities 1, 2 and 5 left, the label for the last
    // reads "5 / 3".
    const std::string text = std::to_string(current_identity->number) + " / " + std::to_string(identities.size());
    drawLabel(image, text, cv::Point(static_cast<int>(x), static_cast<int>(y)));
}

void KVUserReidentification::overlay(uint16_t& width, uint16_t& height, uint16_t&, uint8_t* data, float x, float y) {
    if (current_identity == nullptr || data == nullptr) return;
    // The buffer is taken as packed 3-channel pixels; the channels argument is unnamed and unused
    // here.
    cv::Mat canvas(height, width, CV_8UC3, data);
    const std::string text = std::to_string(current_identity->number) + " / " + std::to_string(identities.size());
    drawLabel(canvas, text, cv::Point(static_cast<int>(x), static_cast<int>(y)));
}

void KVUserReidentification::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data, const int& x,
                                     const int& y, const int& w, const int& h, bool confirmed) {
    if (data == nullptr) return;
    cv::Mat canvas(height, width, matType(channels), data);
    cv::Scalar colour(255, 255, 255, 0);
    // Only a confirmed identity gets its colour; otherwise the box stays white. Numbers 1 and 22
    // share a colour, as (22 - 1) % 21 is 0. The second modulo keeps the index in range for
    // numbers below 1 too.
    if (confirmed && current_identity != nullptr)
        colour = kPalette[static_cast<size_t>(((current_identity->number - 1) % 21 + 21) % 21)];
    cv::rectangle(canvas, cv::Rect(x, y, w, h), colour, 2, cv::LINE_4);
    std::string label;
    if (current_identity != nullptr) {
        const std::string of = std::to_string(current_identity->number) + " of " + std::to_string(identities.size());
        if (confirmed) {
            label = "ID: " + of;
        } else if (valid) {
            label = "Possible ID: " + of;
        }
    }
    int baseline = 0;
    // Scale and thickness have to equal those of drawLabel's white pass, or the label is no longer
    // centred.
    const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline);
    // The band hangs directly under the face box and is drawn even when there is no label.
    const cv::Rect band(x, y + h, w, text.height + 10);
    cv::rectangle(canvas, band, colour, cv::FILLED, cv::LINE_8);
    cv::rectangle(canvas, band, colour, 2, cv::LINE_8);
    if (!label.empty()) drawLabel(canvas, label, cv::Point(x + w / 2 - text.width / 2, y + h + text.height + 3));
}

void KVUserReidentification::overlay_user_hint(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data,
                                               std::string text, float progress) {
    if (data == nullptr) return;
    cv::Mat canvas(height, width, matType(channels), data);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline);
    const int panel_width = size.width + 40;
    const int panel_height = size.height + 70;
    // The panel leaves 20 pixels beside the text and 35 above and below it, with the baseline at
    // 80% of the height. For 480 rows and text 22 high the baseline is 384, the top 384 - 22 - 35
    // = 327 and the bottom 419.
    const int left = canvas.cols / 2 - size.width / 2 - 20;
    const int top = static_cast<int>(canvas.rows * 0.8 - size.height) - 35;
    const cv::Rect panel(left, top, panel_width, panel_height);
    cv::rectangle(canvas, panel, cv::Scalar(255, 255, 255, 0), cv::FILLED, cv::LINE_4);
    // Two bars grow from the sides and meet in the middle at progress 1: a panel 400 wide has 100
    // filled at either side for 0.5 and 200 for 1. The value is not clamped here, so pass 0 to 1.
    const int bar = static_cast<int>(progress * 0.5f * static_cast<float>(panel_width));
    if (bar > 0) {
        cv::rectangle(canvas, cv::Rect(left, top, bar, panel_height), cv::Scalar(0, 255, 0, 0), cv::FILLED);
        cv::rectangle(canvas, cv::Rect(left + panel_width - bar, top, bar, panel_height), cv::Scalar(0, 255, 0, 0),
                      cv::FILLED);
    }
    // Text and frame are drawn after the bars, which would otherwise cover them.
    cv::putText(canvas, text, cv::Point(canvas.cols / 2 - size.width / 2, static_cast<int>(canvas.rows * 0.8)),
                cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 0, 255), 2, cv::LINE_AA);
    cv::rectangle(canvas, panel, cv::Scalar(0, 0, 0, 255), 2);
}

}  // namespace tvk
