/*
 * Draws the results of several faces onto one 3- or 4-channel frame. The faces with full landmarks
 * are ordered left to right; for each, drawFace paints a transparent full-height panel around the
 * face and renderToColumn2 stacks result panels upwards in another. OverlayUtils::blendAlpha lays
 * each of these on the frame, so the alpha written while drawing decides how much of the picture
 * shows through. Drawing order is stacking order: what is blended later covers what came before,
 * and the attention panel comes last.
 */
#include "output/MultiFaceOverlayRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "components/KVAttentionAPI.h"
#include "output/OverlayUtils.h"
#include "output/StandardOverlayRenderer.h"

namespace tvk {

// All indices lie in 0 to 67, which hasLandmarks checks before drawFace uses the table. An entry
// removed without lowering the declared 151 would leave a {0, 0} pair at the end.
const int MultiFaceOverlayRenderer::kMeshPairs[151][2] = {
    {0, 1},   {1, 2},   {2, 3},   {3, 4},   {4, 5},   {5, 6},   {6, 7},   {7, 8},   {8, 9},   {9, 10},  {10, 11},
    {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16}, {0, 17},  {17, 18}, {18, 19}, {19, 20}, {20, 21}, {21, 27},
    {27, 22}, {22, 23}, {23, 24}, {24, 25}, {25, 26}, {21, 22}, {27, 28}, {28, 29}, {29, 30}, {30, 33}, {31, 32},
    {32, 33}, {33, 34}, {34, 35}, {26, 16}, {36, 37}, {37, 38}, {38, 39}, {39, 40}, {40, 41}, {41, 36}, {42, 43},
    {43, 44}, {44, 45}, {45, 46}, {46, 47}, {47, 42}, {0, 36},  {39, 27}, {27, 42}, {45, 16}, {17, 36}, {18, 37},
    {19, 38}, {20, 39}, {26, 45}, {25, 44}, {24, 43}, {23, 42}, {21, 39}, {22, 42}, {36, 18}, {37, 19}, {38, 20},
    {23, 43}, {24, 44}, {25, 45}, {39, 31}, {35, 42}, {31, 27}, {35, 27}, {31, 30}, {32, 30}, {34, 30}, {35, 30},
    {31, 50}, {32, 50}, {33, 51}, {34, 52}, {35, 52}, {50, 33}, {52, 33}, {2, 31},  {14, 35}, {48, 49}, {49, 50},
    {50, 51}, {51, 52}, {52, 53}, {53, 54}, {54, 55}, {55, 56}, {56, 57}, {57, 58}, {58, 59}, {59, 48}, {57, 8},
    {58, 7},  {56, 9},  {55, 10}, {55, 11}, {54, 12}, {53, 13}, {35, 53}, {35, 13}, {54, 13}, {55, 12}, {56, 10},
    {57, 9},  {31, 49}, {31, 3},  {49, 3},  {48, 3},  {48, 4},  {59, 4},  {59, 5},  {59, 6},  {57, 7},  {58, 6},
    {41, 1},  {46, 15}, {36, 1},  {45, 15}, {41, 2},  {46, 14}, {40, 2},  {47, 14}, {40, 31}, {60, 61}, {61, 62},
    {62, 63}, {63, 64}, {64, 65}, {65, 66}, {66, 67}, {67, 60}, {50, 61}, {51, 62}, {52, 63}, {58, 67}, {57, 66},
    {56, 65}, {48, 60}, {54, 64}, {49, 61}, {53, 63}, {59, 67}, {55, 65}, {47, 35}};

namespace {

// Channel order is blue, green, red, alpha. Filled shapes store the alpha like a fourth colour
// channel and mix nothing, so a bar drawn over kBackground replaces its alpha too.
const cv::Scalar kWhite(255, 255, 255, 255);
const cv::Scalar kBackground(0, 0, 0, 127);
const cv::Scalar kTrack(0, 0, 0, 167);
const cv::Scalar kGreen(0, 255, 0, 255);
const cv::Scalar kRed(0, 0, 255, 255);
const cv::Scalar kYellow(0, 255, 255, 255);
constexpr int kColumnWidth = 280;

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Width of a small text as drawn (the halved rendering).
int smallTextWidth(const std::string& text) {
    // Must match the font, scale, thickness and rounding in pre_render_small_text, or centred and
    // right-aligned texts drift. A measured width of 51 becomes 52 + 4 = 56 and halves to 28, the
    // column count of the rendered image.
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 2, &baseline);
    return (((size.width + 1) / 2) * 2 + 4) / 2;
}

// Taking 2 from bottom cancels the 2 that overlay_small_text adds, so the text image ends at
// bottom. Pass cache as true only for texts from a small fixed set: the cache drops no entries, so
// changing numbers would keep it growing.
void textCentred(cv::Mat& panel, const std::string& text, int centre_x, int bottom, bool cache) {
    overlay_small_text(panel, text, cv::Point(centre_x - smallTextWidth(text) / 2, bottom - 2), kWhite, cache);
}

void textRightAligned(cv::Mat& panel, const std::string& text, int right, int bottom, bool cache) {
    overlay_small_text(panel, text, cv::Point(right - smallTextWidth(text), bottom - 2), kWhite, cache);
}

bool hasLandmarks(const SDKFaceData& f) {
    return f.face_points.valid && f.face_points.x_68.size() >= 68 && f.face_points.y_68.size() >= 68;
}

// Stacks `panel` above the running bottom of the column, centred on the column's middle.
void stack(cv::Mat& column, const cv::Mat& panel, int& bottom) {
    // A panel of 95 columns starts at 140 - 47 = 93. Since bottom moves up after each call, the
    // first panel stacked is the lowest.
    OverlayUtils::blendAlpha(column, panel, cv::Point(kColumnWidth / 2 - panel.cols / 2, bottom - panel.rows));
    bottom -= panel.rows;
}

}  // namespace

// Works in panel coordinates: panel_x and panel_y give the panel's top-left corner in the frame
// and are subtracted from box, landmark and eye positions. The corners are drawn for any face, the
// other marks only when their record is valid.
void MultiFaceOverlayRenderer::drawFace(cv::Mat& panel, const SDKFaceData& face, int panel_x, int panel_y,
                                        const cv::Scalar& colour) {
    const int x = face.tracked_box.x - panel_x, y = face.tracked_box.y - panel_y;
    const int width = face.tracked_box.width, height = face.tracked_box.height;
    // Backs three text rows whose bottoms lie at y - 38, y - 28 and y - 18. It comes before the
    // corners, which start at y - 21 and would otherwise be covered.
    cv::rectangle(panel, cv::Rect(x - 20, y - 50, 240, 35), kBackground, cv::FILLED);
    // A quarter of the shorter side, margins included: a 160 x 200 box gives min(200, 240) * 0.25
    // = 50.
    const int c = static_cast<int>(std::min(width + 40, height + 40) * 0.25);
    // One pixel further out, two thicker and two longer, these dark corners leave a one-pixel edge
    // around the coloured ones that follow.
    drawCamcorderEffect(panel, cv::Rect(x - 21, y - 21, width + 42, height + 42), c + 2, 7, cv::Scalar(0, 0, 0, 200));
    drawCamcorderEffect(panel, cv::Rect(x - 20, y - 20, width + 40, height + 40), c, 5, colour);

    const KVFacePoints& pts = face.face_points;
    if (hasLandmarks(face)) {
        auto at = [&](int i) {
            return cv::Point(static_cast<int>(pts.x_68[i]) - panel_x, static_cast<int>(pts.y_68[i]) - panel_y);
        };
        for (const auto& pair : kMeshPairs)
            cv::line(panel, at(pair[0]), at(pair[1]), cv::Scalar(197, 140, 134, 200), 2);
        // Dots follow the mesh so that the lines do not hide them. A landmark beyond the end of
        // the visibility list counts as not visible.
        for (int i = 0; i < 68; ++i) {
            const bool visible = i < static_cast<int>(pts.visibility_68.size()) && pts.visibility_68[i];
            cv::circle(panel, at(i), 4, visible ? kGreen : kRed, cv::FILLED);
        }
        // The eye centres come from the separate 66-point lists, so their length is checked too:
        // 48 entries cover the highest index used, 47.
        if (face.gaze.valid && pts.x_66.size() >= 48 && pts.y_66.size() >= 48) {
            auto centre = [&](std::initializer_list<int> idx) {
                double cx = 0, cy = 0;
                for (int i : idx) cx += pts.x_66[i], cy += pts.y_66[i];
                return cv::Point2d(cx / idx.size() - panel_x, cy / idx.size() - panel_y);
            };
            // The y part is negated because image rows grow downwards: a mean vector of (0.5,
            // 0.25) points 60 pixels right and 30 up.
            const cv::Point2d d(120.0 * face.gaze.mean_vector_x, -120.0 * face.gaze.mean_vector_y);
            const cv::Point2d first = centre({37, 38, 40, 41}), second = centre({43, 44, 46, 47});
            const bool left = face.gaze.left_eye_used;
            cv::line(panel, first, first + d, left ? kRed : kYellow, left ? 10 : 6);
            cv::line(panel, second, second + d, left ? kYellow : kRed, left ? 6 : 10);
        }
        const std::string vis = std::string("VISIBILITY") + " MOUTH " + (pts.mouth_visible ? "1" : "0") + " NOSE " +
                                (pts.nose_visible ? "1" : "0") + " LEFT EYE " + (pts.left_eye_visible ? "1" : "0") +
                                " RIGHT EYE " + (pts.right_eye_visible ? "1" : "0");
        overlay_small_text(panel, vis, cv::Point(x - 15, y - 20), kWhite, false);
    }
    if (face.face_position.valid) {
        overlay_small_text(panel, "XYZ", cv::Point(x - 15, y - 40), kWhite, true);
        overlay_small_text(panel, fixed(face.face_position.x, 0), cv::Point(x + 15, y - 40), kWhite, false);
        overlay_small_text(panel, fixed(face.face_position.y, 0), cv::Point(x + 45, y - 40), kWhite, false);
        overlay_small_text(panel, fixed(face.face_position.z, 2), cv::Point(x + 75, y - 40), kWhite, false);
    }
    if (face.face_orientation.valid) {
        overlay_small_text(panel, "YAW PITCH ROLL", cv::Point(x - 15, y - 30), kWhite, true);
        overlay_small_text(panel, fixed(face.face_orientation.yaw, 0), cv::Point(x + 65, y - 30), kWhite, false);
        overlay_small_text(panel, fixed(face.face_orientation.pitch, 0), cv::Point(x + 95, y - 30), kWhite, false);
        overlay_small_text(panel, fixed(face.face_orientation.roll, 0), cv::Point(x + 125, y - 30), kWhite, false);
    }
    if (face.vvad.valid && face.vvad.talking)
        overlay_small_text(panel, "TALKING", cv::Point(x - 10, y + height + 10), kWhite, true);
    if (face.confusion.valid) {
        const std::string text = "CONFUSION (" + fixed(face.confusion.score, 2) + ")";
        overlay_small_text(panel, text, cv::Point(x + width + 10 - smallTextWidth(text), y), kWhite, false);
    }
}

cv::Mat MultiFaceOverlayRenderer::drawAuPanel(const KVActionUnitPredictions& au) {
    // Names and values are separate lists; the shorter one limits the loop. With no entries the
    // panel is still 5 columns wide, not empty.
    const int n = static_cast<int>(std::min(au.class_names.size(), au.values.size()));
    cv::Mat panel(70, 15 * n + 5, CV_8UC4, kBackground);
    for (int i = 0; i < n; ++i) {
        const int xi = 10 + 15 * i;
        const double v = std::clamp(static_cast<double>(au.values[i]), 0.0, 5.0);
        cv::rectangle(panel, cv::Rect(xi - 6, 4, 12, 52), kTrack, cv::FILLED);
        // Rounding top down and length up keeps the foot of the bar at row 55. A value of 1.23 is
        // worth 12.3 pixels: top is floor(37.7) + 5 = 42 and length is 13.
        const int top = static_cast<int>(std::floor((1.0 - v / 5.0) * 50.0)) + 5;
        const int length = static_cast<int>(std::ceil(v / 5.0 * 50.0));
        if (length > 0) cv::rectangle(panel, cv::Rect(xi - 5, top, 10, length), kWhite, cv::FILLED);
        const std::string& name = au.class_names[i];
        // Names of four or more characters lose their first two, so AU12 shows as 12.
        textCentred(panel, name.size() >= 4 ? name.substr(2) : name, xi, 65, true);
    }
    return panel;
}

cv::Mat MultiFaceOverlayRenderer::drawVaPanel(const KVAffectPredictions& affect, int width) {
    // The minimum of 10 columns keeps width - 8 positive and half - 5 from going below zero in the
    // sums that follow.
    cv::Mat panel(70, std::max(10, width), CV_8UC4, kBackground);
    width = panel.cols;
    const char* labels[3] = {"VALENCE", "AROUSAL", "DOMINANCE"};
    const float values[3] = {affect.valence, affect.arousal, affect.dominance};
    const cv::Scalar bar = affect.valid ? kWhite : cv::Scalar(255, 255, 255, 127);
    const int half = width / 2;
    for (int r = 0; r < 3; ++r) {
        textCentred(panel, labels[r], half, 11 + 20 * r, true);
        cv::rectangle(panel, cv::Rect(4, 14 + 20 * r, width - 8, 12), kTrack, cv::FILLED);
        const double v = std::clamp(static_cast<double>(values[r]), -1.0, 1.0);
        // Bars grow from the middle. With 95 columns, half is 47 and full scale is 42 pixels: 0.5
        // fills 21 from column 47, while -0.5 starts at 21 + 5 = 26 and ends at 47. A value of 0
        // leaves a one-pixel mark.
        const int length = std::max(1, static_cast<int>(std::fabs(v) * (half - 5)));
        const int start = v >= 0 ? half : static_cast<int>((half - 5) * (1.0 - std::fabs(v)) + 5);
        cv::rectangle(panel, cv::Rect(start, 15 + 20 * r, length, 10), bar, cv::FILLED);
    }
    if (!affect.valid) textRightAligned(panel, "NOT AVAILABLE", width - 5, 11, true);
    return panel;
}

cv::Mat MultiFaceOverlayRenderer::drawEmotionPanel(const KVEmotionZonesData& zones, int width) {
    cv::Mat panel(20, std::max(10, width), CV_8UC4, kBackground);
    const std::string text = "EMOTION ZONE: " + (zones.valid ? zones.current_label : std::string("Unknown"));
    textCentred(panel, text, panel.cols / 2, 11, false);
    return panel;
}

cv::Mat MultiFaceOverlayRenderer::drawEngagementPanel(const KVInteractionEngagementPredictions& e, int width) {
    cv::Mat panel(30, std::max(20, width), CV_8UC4, kBackground);
    width = panel.cols;
    if (!e.has_data) {
        overlay_small_text(panel, "ENGAGEMENT: N/A", cv::Point(5, 19), kWhite, true);
        return panel;
    }
    overlay_small_text(panel, "ENGAGEMENT SCORE", cv::Point(5, 11), kWhite, true);
    textRightAligned(panel, e.intent ? "INTENT: YES" : "INTENT: NO", width - 5, 11, true);
    cv::rectangle(panel, cv::Rect(5, 15, width - 10, 10), kTrack, cv::FILLED);
    // A score of 0.5 in a 160-column panel fills 75 of 150 pixels. The bar's colour shows the
    // intent flag, not the score.
    const int length = static_cast<int>(std::clamp(static_cast<double>(e.score), 0.0, 1.0) * (width - 10));
    if (length > 0) cv::rectangle(panel, cv::Rect(5, 15, length, 10), e.intent ? kGreen : kRed, cv::FILLED);
    return panel;
}

// Fills the column from 30 pixels above its lower edge upwards, then frames the stack. The affect
// and emotion panels take their width from the action unit panel and appear only with it; without
// it the engagement panel is 160 columns wide.
void MultiFaceOverlayRenderer::renderToColumn2(cv::Mat& column, const SDKFaceData& face, const cv::Scalar& colour) {
    const int rows = column.rows;
    int bottom = rows - 30;
    int w = 0;
    if (face.au_output.valid) {
        const cv::Mat au = drawAuPanel(face.au_output);
        w = au.cols;
        stack(column, au, bottom);
        stack(column, drawVaPanel(face.affect, w), bottom);
        stack(column, drawEmotionPanel(face.emotion_zones, w), bottom);
    }
    // The engagement panel always draws (an empty record says "N/A").
    const cv::Mat engagement = drawEngagementPanel(face.engagement, w > 0 ? w : 160);
    if (w == 0) w = engagement.cols;
    stack(column, engagement, bottom);
    // Total height of the stack. With 720 rows and all four panels, bottom has gone from 690 to
    // 500, so f is 190 and the frame spans rows 495 to 695, 5 pixels outside the panels.
    const int f = rows - 30 - bottom;
    const cv::Rect frame(kColumnWidth / 2 - w / 2 - 5, rows - f - 35, w + 10, f + 10);
    cv::rectangle(column, frame, kBackground, 7);
    cv::rectangle(column, frame, colour, 5);

    if (face.reid.valid && face.reid.current_identity_number >= 1) {
        const cv::Point centre(kColumnWidth / 2 - w / 2, rows - f - 30);
        cv::circle(column, centre, 20, colour, cv::FILLED, cv::LINE_AA);
        // Black at thickness 5 under white at 3 gives an outline. The returned origin lets the
        // name be placed relative to the number.
        auto badgeText = [&](const std::string& text, cv::Point mid) {
            int baseline = 0;
            const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 5, &baseline);
            const cv::Point at(mid.x - size.width / 2, mid.y + size.height / 2);
            cv::putText(column, text, at, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 0, 255), 5, cv::LINE_AA);
            cv::putText(column, text, at, cv::FONT_HERSHEY_SIMPLEX, 1.0, kWhite, 3, cv::LINE_AA);
            return at;
        };
        const cv::Point at = badgeText(std::to_string(face.reid.current_identity_number), centre);
        const KVUserReidentificationIdentity* id = face.reid.identity;
        if (id != nullptr && !id->user_facing_name.empty()) {
            int baseline = 0;
            const cv::Size size = cv::getTextSize(id->user_facing_name, cv::FONT_HERSHEY_SIMPLEX, 1.0, 5, &baseline);
            // badgeText takes half the width off again, so the name starts 40 pixels right of the
            // number's left edge however long it is.
            badgeText(id->user_facing_name, cv::Point(at.x + 40 + size.width / 2, centre.y - 50));
        }
    }
}

void MultiFaceOverlayRenderer::renderAudioVoiceDetectOverlay(cv::Mat& image, const KVAVADPredictions& audio) {
    const int x = image.cols - 480;
    if (!audio.valid) {
        StandardOverlayRenderer::overlay_text(image, "AUDIO SPEECH PROBABILITY: Unknown", cv::Point(x, 310), kWhite,
                                              true);
        return;
    }
    // The label is drawn apart from its number so that it can be cached while the changing value
    // is not.
    StandardOverlayRenderer::overlay_text(image, "AUDIO SPEECH PROBABILITY", cv::Point(x, 310), kWhite, true);
    StandardOverlayRenderer::overlay_text(image, fixed(audio.probability, 3), cv::Point(image.cols - 145, 310), kWhite,
                                          false);
    StandardOverlayRenderer::overlay_text(image,
                                          std::string("AUDIO SPEECH EVENT: ") + (audio.speech ? "True" : "False"),
                                          cv::Point(x, 335), kWhite, true);
}

// Both outputs are reset, so with this version overlay draws a bare attention panel. Pointers
// supplied by an override must stay valid until renderAttentionOverlay returns.
void MultiFaceOverlayRenderer::attentionMarks(PipelineContainer&, std::vector<AttentionMark>& marks,
                                              const KVAttentionAPI*& empty_diagram) {
    marks.clear();
    empty_diagram = nullptr;
}

void MultiFaceOverlayRenderer::renderAttentionOverlay(cv::Mat& image, const std::vector<AttentionMark>& marks,
                                                      const KVAttentionAPI* empty_diagram) {
    cv::Mat panel(kAttentionPanelHeight, kAttentionPanelWidth, CV_8UC4, kBackground);
    // The attention component's diagram, at the scale of this panel (its own overlay uses a larger one)
    // and centred in it.
    const double scale = static_cast<int>((kAttentionPanelHeight - 20) * 0.333);
    // Centre (145, 100), with a scale of int(180 * 0.333) = 59.
    const int cx = kAttentionPanelWidth / 2, cy = kAttentionPanelHeight / 2;
    // The attention pointer of a mark is used without a test, so it must not be null. The diagram
    // comes first so that the points lie on top.
    if (!marks.empty()) {
        marks.front().attention->draw_diagram(panel, cx, cy, scale);
        for (const AttentionMark& mark : marks)
            mark.attention->draw_looked_at_point(panel, cx, cy, scale, static_cast<uint8_t>(mark.colour[0]),
                                                 static_cast<uint8_t>(mark.colour[1]),
                                                 static_cast<uint8_t>(mark.colour[2]));
    } else if (empty_diagram) {
        empty_diagram->draw_diagram(panel, cx, cy, scale);
    }
    OverlayUtils::blendAlpha(image, panel, cv::Point(image.cols - 300, 10));
}

void MultiFaceOverlayRenderer::overlay(cv::Mat& image, std::vector<SDKFaceData>& faces, KVAVADPredictions& audio,
                                       PipelineContainer& pipelines) {
    if (image.empty() || (image.type() != CV_8UC3 && image.type() != CV_8UC4)) return;
    // Sorting pointers leaves the caller's list in its own order. They stay valid because faces is
    // not resized during the call.
    std::vector<const SDKFaceData*> drawn;
    for (const SDKFaceData& f : faces)
        if (hasLandmarks(f)) drawn.push_back(&f);
    if (!drawn.empty()) {
        // Panel width follows the first face of the engine's list, before ordering.
        const int w = drawn.front()->tracked_box.width < 231 ? 280 : drawn.front()->tracked_box.width + 50;
        // Stable, so faces with equal left edges keep their list order and with it their columns.
        std::stable_sort(drawn.begin(), drawn.end(), [](const SDKFaceData* a, const SDKFaceData* b) {
            return a->tracked_box.x < b->tracked_box.x;
        });
        const int n = static_cast<int>(drawn.size());
        // Counts from 1 because the columns are centred on multiples of cols / (n + 1): two faces
        // on 1280 columns give a step of 426 and centres at 426 and 852.
        for (int k = 1; k <= n; ++k) {
            const SDKFaceData& face = *drawn[k - 1];
            const cv::Scalar colour = OverlayUtils::getUserColor(face.reid);
            cv::Mat panel(image.rows, w, CV_8UC4, cv::Scalar(0, 0, 0, 0));
            // Centres the panel on the box: x 500 and width 200 with w 280 give 460. Near the left
            // edge px can be negative; blendAlpha clips it.
            const int px = face.tracked_box.x + face.tracked_box.width / 2 - w / 2;
            drawFace(panel, face, px, 0, colour);
            OverlayUtils::blendAlpha(image, panel, cv::Point(px, 0));

            cv::Mat column(image.rows, kColumnWidth, CV_8UC4, cv::Scalar(0, 0, 0, 0));
            renderToColumn2(column, face, colour);
            OverlayUtils::blendAlpha(image, column, cv::Point(k * (image.cols / (n + 1)) - kColumnWidth / 2, 0));
            // Drawn once, and only when some face has landmarks. Panels of later faces are blended
            // over it.
            if (k == 1) renderAudioVoiceDetectOverlay(image, audio);
        }
    }
    std::vector<AttentionMark> marks;
    const KVAttentionAPI* empty_diagram = nullptr;
    attentionMarks(pipelines, marks, empty_diagram);
    renderAttentionOverlay(image, marks, empty_diagram);
}

}  // namespace tvk
