/*
 * Checks the drawing helpers by reading back the pixels they leave on small synthetic images. Most
 * expected values follow from simple arithmetic on flat colours, so a failing number can be worked
 * out by hand. The text tests instead measure the bounding box of the inked pixels, which leaves
 * room for small differences in glyph rendering. The last test also depends on the text cache,
 * which outlives a single drawing call.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "kvtest/images.h"
#include "output/OverlayUtils.h"

using namespace tvk;

namespace {
// The rectangle must lie inside the matrix, because taking the sub-matrix m(r) throws otherwise.
double meanOf(const cv::Mat& m, const cv::Rect& r, int channel = 0) { return cv::mean(m(r))[channel]; }
}  // namespace

TEST(OverlayUtils, IdentityColoursCycleAndInvalidIsWhite) {
    struct Case {
        int n;
        cv::Scalar colour;
    };
    // The palette repeats after 21 entries: 22 - 21 = 1 and 43 - 2 * 21 = 1, so both give the
    // colour of identity 1. Zero and negative numbers fall outside the cycle.
    const Case cases[] = {{1, {0, 0, 255, 255}},     {2, {0, 255, 0, 255}},     {7, {255, 128, 0, 255}},
                          {21, {0, 64, 0, 255}},     {22, {0, 0, 255, 255}},    {43, {0, 0, 255, 255}},
                          {0, {255, 255, 255, 255}}, {-3, {255, 255, 255, 255}}};
    for (const Case& c : cases) EXPECT_EQ(OverlayUtils::getUserColor(c.n), c.colour) << c.n;

    KVUserReidentificationPredictions reid;
    // The number alone is not enough: 3 has a palette colour, but the valid flag is tested first.
    reid.current_identity_number = 3;
    EXPECT_EQ(OverlayUtils::getUserColor(reid), cv::Scalar(255, 255, 255, 255));  // not valid
    reid.valid = true;
    EXPECT_EQ(OverlayUtils::getUserColor(reid), cv::Scalar(255, 0, 0, 255));
    reid.current_identity_number = 22;
    EXPECT_EQ(OverlayUtils::getUserColor(reid), OverlayUtils::getUserColor(1));
}

TEST(OverlayUtils, HalfTransparentPanelHalvesGrey) {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));
    // Alpha 127 is 127 / 255 = 0.498, so black over 200 leaves 200 * 0.502 = 100.4, within the
    // tolerance of 1.
    cv::Mat panel(40, 40, CV_8UC4, cv::Scalar(0, 0, 0, 127));
    OverlayUtils::blendAlpha(image, panel, cv::Point(10, 10));
    EXPECT_NEAR(meanOf(image, cv::Rect(10, 10, 40, 40)), 100.0, 1.0);
    EXPECT_EQ(meanOf(image, cv::Rect(60, 60, 40, 40)), 200.0);  // outside untouched
}

TEST(OverlayUtils, BlendsClipToTheTargetAndHonourZeroAndFullAlpha) {
    cv::Mat image(50, 50, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat panel(30, 30, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    // The upper 15 rows are opaque and the lower 15 keep alpha 0.
    panel(cv::Rect(0, 0, 30, 15)).setTo(cv::Scalar(10, 20, 30, 255));
    // Panel columns 10 to 29 land on image columns 0 to 19, and panel rows 0 to 9 on image rows 40
    // to 49. Row 45, column 5 therefore shows panel row 5, column 15, while row 39 is just above
    // the panel.
    OverlayUtils::blendAlpha(image, panel, cv::Point(-10, 40));  // hangs off the left and the bottom
    EXPECT_EQ(image.at<cv::Vec3b>(45, 5), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(image.at<cv::Vec3b>(39, 5), cv::Vec3b(200, 200, 200));
    OverlayUtils::blendAlpha(image, panel, cv::Point(60, 60));  // entirely outside: nothing happens
    OverlayUtils::blendAlpha(image, panel, cv::Point(-100, -100));

    cv::Mat rgba(10, 10, CV_8UC4, cv::Scalar(200, 200, 200, 100));
    cv::Mat half(10, 10, CV_8UC4, cv::Scalar(0, 0, 0, 127));
    OverlayUtils::blendAlpha(rgba, half, cv::Point(0, 0));
    const cv::Vec4b p = rgba.at<cv::Vec4b>(5, 5);
    // Colour is mixed by the panel's alpha alone: 200 * 0.502 = 100.4. Dividing by the resulting
    // alpha, as in full "over" compositing, would give about 57.
    EXPECT_NEAR(p[0], 100, 1);
    // alpha: (1 - a') * d + a' = 0.502 * 0.392 + 0.498 = 0.695
    EXPECT_NEAR(p[3], 177, 1);
}

TEST(OverlayUtils, CamcorderCornersPointInwards) {
    cv::Mat image = cv::Mat::zeros(200, 200, CV_8UC3);
    drawCamcorderEffect(image, cv::Rect(50, 50, 100, 100), 20, 5, cv::Scalar(255, 255, 255));
    // Two points for each corner, one on each arm: they lie within 20 pixels of the corner along
    // the edge and within the 5 pixel thickness.
    for (const cv::Point& p : {cv::Point(60, 52), cv::Point(52, 60), cv::Point(140, 52), cv::Point(148, 60),
                               cv::Point(60, 148), cv::Point(52, 140), cv::Point(140, 148), cv::Point(148, 140)})
        EXPECT_EQ(image.at<cv::Vec3b>(p), cv::Vec3b(255, 255, 255)) << p;
    // The edge midpoints are beyond the arms, which end 20 pixels from a corner. Point (60, 60) is
    // 10 pixels in from both edges, past the thickness, and (40, 40) is outside the rectangle.
    for (const cv::Point& p :
         {cv::Point(100, 52), cv::Point(52, 100), cv::Point(100, 100), cv::Point(40, 40), cv::Point(60, 60)})
        EXPECT_EQ(image.at<cv::Vec3b>(p), cv::Vec3b(0, 0, 0)) << p;
}

TEST(OverlayUtils, DrawToRectStaysInsideAndCentresTheSlack) {
    cv::Mat image = cv::Mat::zeros(100, 300, CV_8UC3);
    const cv::Rect rect(50, 20, 200, 60);
    drawtorect(image, rect, "AU12", cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255));
    const std::vector<cv::Point> ink = kvtest::inked_pixels(image);
    ASSERT_FALSE(ink.empty());
    const cv::Rect bounds = cv::boundingRect(ink);
    EXPECT_GE(bounds.x, rect.x - 2);
    EXPECT_LE(bounds.x + bounds.width, rect.x + rect.width + 2);
    EXPECT_GE(bounds.y, rect.y - 2);
    // The rectangle is wider than the text needs: the text is centred horizontally.
    const int left = bounds.x - rect.x, right = rect.x + rect.width - (bounds.x + bounds.width);
    // Moving the text by 6 pixels changes the difference between the margins by 12, so this allows
    // about 6 pixels off centre.
    EXPECT_NEAR(left, right, 12);
    drawtorect(image, cv::Rect(0, 0, 0, 10), "X", cv::Scalar(0), cv::Scalar(255));  // empty rect: no-op
}

TEST(OverlayUtils, SmallTextIsHalvedAndSitsOnItsPoint) {
    const cv::Mat text = pre_render_small_text("VISIBILITY", cv::Scalar(255, 255, 255, 255));
    ASSERT_EQ(text.type(), CV_8UC4);
    int baseline = 0;
    const cv::Size full = cv::getTextSize("VISIBILITY", cv::FONT_HERSHEY_PLAIN, 1.0, 2, &baseline);
    // The width is rounded up to even, widened by 4 and halved: a full width of 101 gives (102 +
    // 4) / 2 = 53 columns.
    EXPECT_EQ(text.cols, (((full.width + 1) / 2) * 2 + 4) / 2);
    cv::Mat image = cv::Mat::zeros(60, 200, CV_8UC3);
    overlay_small_text(image, "VISIBILITY", cv::Point(20, 30), cv::Scalar(255, 255, 255, 255), true);
    const std::vector<cv::Point> ink = kvtest::inked_pixels(image);
    ASSERT_FALSE(ink.empty());
    const cv::Rect bounds = cv::boundingRect(ink);
    EXPECT_GE(bounds.x, 19);
    EXPECT_LE(bounds.y + bounds.height, 33);
    EXPECT_GE(bounds.y, 30 + 2 - text.rows);
    // The cache keeps the first colour of a text.
    cv::Mat again = cv::Mat::zeros(60, 200, CV_8UC3);
    // Asks for another colour at the same place, yet the images must be identical.
    overlay_small_text(again, "VISIBILITY", cv::Point(20, 30), cv::Scalar(0, 0, 255, 255), true);
    EXPECT_EQ(cv::norm(image, again, cv::NORM_INF), 0.0);
}
