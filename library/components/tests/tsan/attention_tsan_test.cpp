// The engine moves the camera from the caller's thread while a face pipeline runs attention on a
// worker; the attention component guards the transform. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../attention_head.h"
#include "components/KVAttentionAPI.h"

using namespace tvk;

TEST(AttentionConcurrency, CameraTransformChangesWhileFramesRun) {
    KVAttentionAPI api;
    ASSERT_EQ(api.init(), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; !done.load(); ++i) {
            const float y = (i % 2) ? 0.5f : 0.0f;
            api.set_camera_transform(0.0f, y, 0.0f, 0.0f, 0.0f, 0.0f);
        }
    });
    int with_origin = 0;
    for (int frame = 0; frame < 300; ++frame) {
        api.set_gaze_angles(-15.0f, 0.0f, false);
        api.set_face_points(head.x, head.y);
        ASSERT_EQ(api.run(), 0);
        KVAttentionPredictions p;
        api.get_predictions(p);
        // Either placement, never a mix of the two: the camera's position and rotation are read together.
        const double y = p.gaze_origin_y - 0.0375;
        if (std::abs(y) < 1e-3 || std::abs(y - 0.5) < 1e-3) ++with_origin;
    }
    done = true;
    mover.join();
    EXPECT_EQ(with_origin, 300);
}
