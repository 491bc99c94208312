// The public records: field order, types, defaults and value semantics.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "api/QuorinPredictions.h"

using namespace tvk;

// Callers are compiled against this layout: every field in its place with its type.
TEST(QuorinRecords, PredictionFieldsInBindingOrder) {
    // The object has to be a named variable: the binding below takes it by reference, and the
    // address checks at the end of the test compare the bound names with the members of this same
    // p.
    QuorinPredictions p;
    // A structured binding must list exactly as many names as the record has fields, so adding or
    // removing a field stops this test from compiling. The names count from 1 in declaration
    // order, so f13 is the thirteenth field. Because of auto& they refer to the fields of p itself
    // and not to those of a hidden copy.
    auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23,
           f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45,
           f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61, f62, f63, f64, f65, f66, f67,
           f68, f69, f70, f71, f72, f73] = p;
    // decltype of a bound name gives the declared type of the field without a reference, so
    // is_same_v demands the exact type and not merely a convertible one. The name in brackets is
    // message text that nothing compares with the record. Two neighbours of one type, such as
    // fields 2 and 3, could change places unnoticed here; the designated initialiser further down
    // is what catches that.
    static_assert(std::is_same_v<decltype(f1), tvk::QuorinFaceID>, "field 1 (face_id)");
    static_assert(std::is_same_v<decltype(f2), std::int32_t>, "field 2 (detection_x)");
    static_assert(std::is_same_v<decltype(f3), std::int32_t>, "field 3 (detection_y)");
    static_assert(std::is_same_v<decltype(f4), std::int32_t>, "field 4 (detection_width)");
    static_assert(std::is_same_v<decltype(f5), std::int32_t>, "field 5 (detection_height)");
    static_assert(std::is_same_v<decltype(f6), bool>, "field 6 (detection_valid)");
    static_assert(std::is_same_v<decltype(f7), bool>, "field 7 (visibility_mouth)");
    static_assert(std::is_same_v<decltype(f8), bool>, "field 8 (visibility_nose)");
    static_assert(std::is_same_v<decltype(f9), bool>, "field 9 (visibility_left_eye)");
    static_assert(std::is_same_v<decltype(f10), bool>, "field 10 (visibility_right_eye)");
    static_assert(std::is_same_v<decltype(f11), bool>, "field 11 (visibility_valid)");
    // For a nested record this list pins the type and the position alone. What lies inside the
    // four nested types is pinned by MemberRecordsInBindingOrder, so a change within one of them
    // fails there and not here.
    static_assert(std::is_same_v<decltype(f12), tvk::QuorinLandmarks>, "field 12 (landmarks)");
    // In a run of equal types a shift shows at its edge: were head_roll moved behind
    // head_angles_valid, field 15 would become bool and field 16 float, and both assertions would
    // fail.
    static_assert(std::is_same_v<decltype(f13), float>, "field 13 (head_yaw)");
    static_assert(std::is_same_v<decltype(f14), float>, "field 14 (head_pitch)");
    static_assert(std::is_same_v<decltype(f15), float>, "field 15 (head_roll)");
    static_assert(std::is_same_v<decltype(f16), bool>, "field 16 (head_angles_valid)");
    static_assert(std::is_same_v<decltype(f17), float>, "field 17 (head_x)");
    static_assert(std::is_same_v<decltype(f18), float>, "field 18 (head_y)");
    static_assert(std::is_same_v<decltype(f19), float>, "field 19 (head_z)");
    static_assert(std::is_same_v<decltype(f20), bool>, "field 20 (head_position_valid)");
    static_assert(std::is_same_v<decltype(f21), float>, "field 21 (gaze_angle_yaw)");
    static_assert(std::is_same_v<decltype(f22), float>, "field 22 (gaze_angle_pitch)");
    static_assert(std::is_same_v<decltype(f23), float>, "field 23 (gaze_angle_mean_yaw)");
    static_assert(std::is_same_v<decltype(f24), float>, "field 24 (gaze_angle_mean_pitch)");
    static_assert(std::is_same_v<decltype(f25), float>, "field 25 (gaze_vector_x)");
    static_assert(std::is_same_v<decltype(f26), float>, "field 26 (gaze_vector_y)");
    static_assert(std::is_same_v<decltype(f27), float>, "field 27 (gaze_vector_z)");
    static_assert(std::is_same_v<decltype(f28), float>, "field 28 (gaze_vector_mean_x)");
    static_assert(std::is_same_v<decltype(f29), float>, "field 29 (gaze_vector_mean_y)");
    static_assert(std::is_same_v<decltype(f30), float>, "field 30 (gaze_vector_mean_z)");
    static_assert(std::is_same_v<decltype(f31), bool>, "field 31 (gaze_left_eye_occluded)");
    static_assert(std::is_same_v<decltype(f32), bool>, "field 32 (gaze_right_eye_occluded)");
    static_assert(std::is_same_v<decltype(f33), bool>, "field 33 (gaze_left_eye_tracked)");
    static_assert(std::is_same_v<decltype(f34), bool>, "field 34 (gaze_right_eye_tracked)");
    static_assert(std::is_same_v<decltype(f35), bool>, "field 35 (gaze_head_pose_fallback)");
    static_assert(std::is_same_v<decltype(f36), bool>, "field 36 (gaze_valid)");
    static_assert(std::is_same_v<decltype(f37), tvk::QuorinActionUnits>, "field 37 (action_units)");
    static_assert(std::is_same_v<decltype(f38), float>, "field 38 (valence)");
    static_assert(std::is_same_v<decltype(f39), float>, "field 39 (arousal)");
    static_assert(std::is_same_v<decltype(f40), float>, "field 40 (dominance)");
    static_assert(std::is_same_v<decltype(f41), float>, "field 41 (valence_confidence)");
    static_assert(std::is_same_v<decltype(f42), float>, "field 42 (arousal_confidence)");
    static_assert(std::is_same_v<decltype(f43), float>, "field 43 (dominance_confidence)");
    static_assert(std::is_same_v<decltype(f44), bool>, "field 44 (affect_valid)");
    static_assert(std::is_same_v<decltype(f45), bool>, "field 45 (image_quality_blurry)");
    static_assert(std::is_same_v<decltype(f46), bool>, "field 46 (image_quality_acceptable)");
    static_assert(std::is_same_v<decltype(f47), bool>, "field 47 (image_quality_too_dark)");
    static_assert(std::is_same_v<decltype(f48), bool>, "field 48 (image_quality_too_bright)");
    static_assert(std::is_same_v<decltype(f49), bool>, "field 49 (image_quality_nir)");
    static_assert(std::is_same_v<decltype(f50), bool>, "field 50 (image_quality_valid)");
    static_assert(std::is_same_v<decltype(f51), tvk::QuorinEmotionZones>, "field 51 (emotion_zones)");
    static_assert(std::is_same_v<decltype(f52), bool>, "field 52 (vvad_state)");
    static_assert(std::is_same_v<decltype(f53), float>, "field 53 (vvad_confidence)");
    static_assert(std::is_same_v<decltype(f54), bool>, "field 54 (vvad_valid)");
    static_assert(std::is_same_v<decltype(f55), bool>, "field 55 (avad_state)");
    static_assert(std::is_same_v<decltype(f56), float>, "field 56 (avad_probability)");
    static_assert(std::is_same_v<decltype(f57), bool>, "field 57 (avad_valid)");
    // The one string held directly in this record. It owns its text, so the record cannot be
    // copied as raw bytes; code that passes records on has to use the copy operations that
    // CopiesAreDeep exercises.
    static_assert(std::is_same_v<decltype(f58), std::string>, "field 58 (attention_looked_object)");
    static_assert(std::is_same_v<decltype(f59), bool>, "field 59 (attention_looking_ahead)");
    static_assert(std::is_same_v<decltype(f60), bool>, "field 60 (attention_valid)");
    static_assert(std::is_same_v<decltype(f61), float>, "field 61 (attention_gaze_origin_x)");
    static_assert(std::is_same_v<decltype(f62), float>, "field 62 (attention_gaze_origin_y)");
    static_assert(std::is_same_v<decltype(f63), float>, "field 63 (attention_gaze_origin_z)");
    static_assert(std::is_same_v<decltype(f64), float>, "field 64 (attention_gaze_vector_x)");
    static_assert(std::is_same_v<decltype(f65), float>, "field 65 (attention_gaze_vector_y)");
    static_assert(std::is_same_v<decltype(f66), float>, "field 66 (attention_gaze_vector_z)");
    static_assert(std::is_same_v<decltype(f67), float>, "field 67 (attention_intersection_x)");
    static_assert(std::is_same_v<decltype(f68), float>, "field 68 (attention_intersection_y)");
    static_assert(std::is_same_v<decltype(f69), float>, "field 69 (confusion_score)");
    static_assert(std::is_same_v<decltype(f70), bool>, "field 70 (confusion_valid)");
    static_assert(std::is_same_v<decltype(f71), bool>, "field 71 (engagement_intention)");
    static_assert(std::is_same_v<decltype(f72), float>, "field 72 (engagement_score)");
    static_assert(std::is_same_v<decltype(f73), bool>, "field 73 (engagement_valid)");
    // Designated initialisers must follow declaration order, so this pins the names too.
    QuorinPredictions named{.face_id = {},
                            .detection_x = 2,
                            .detection_y = 3,
                            .detection_width = 4,
                            .detection_height = 5,
                            .detection_valid = true,
                            .visibility_mouth = true,
                            .visibility_nose = true,
                            .visibility_left_eye = true,
                            .visibility_right_eye = true,
                            .visibility_valid = true,
                            .landmarks = {},
                            .head_yaw = 13.5f,
                            .head_pitch = 14.5f,
                            .head_roll = 15.5f,
                            .head_angles_valid = true,
                            .head_x = 17.5f,
                            .head_y = 18.5f,
                            .head_z = 19.5f,
                            .head_position_valid = true,
                            .gaze_angle_yaw = 21.5f,
                            .gaze_angle_pitch = 22.5f,
                            .gaze_angle_mean_yaw = 23.5f,
                            .gaze_angle_mean_pitch = 24.5f,
                            .gaze_vector_x = 25.5f,
                            .gaze_vector_y = 26.5f,
                            .gaze_vector_z = 27.5f,
                            .gaze_vector_mean_x = 28.5f,
                            .gaze_vector_mean_y = 29.5f,
                            .gaze_vector_mean_z = 30.5f,
                            .gaze_left_eye_occluded = true,
                            .gaze_right_eye_occluded = true,
                            .gaze_left_eye_tracked = true,
                            .gaze_right_eye_tracked = true,
                            .gaze_head_pose_fallback = true,
                            .gaze_valid = true,
                            .action_units = {},
                            .valence = 38.5f,
                            .arousal = 39.5f,
                            .dominance = 40.5f,
                            .valence_confidence = 41.5f,
                            .arousal_confidence = 42.5f,
                            .dominance_confidence = 43.5f,
                            .affect_valid = true,
                            .image_quality_blurry = true,
                            .image_quality_acceptable = true,
                            .image_quality_too_dark = true,
                            .image_quality_too_bright = true,
                            .image_quality_nir = true,
                            .image_quality_valid = true,
                            .emotion_zones = {},
                            .vvad_state = true,
                            .vvad_confidence = 53.5f,
                            .vvad_valid = true,
                            .avad_state = true,
                            .avad_probability = 56.5f,
                            .avad_valid = true,
                            .attention_looked_object = "object",
                            .attention_looking_ahead = true,
                            .attention_valid = true,
                            .attention_gaze_origin_x = 61.5f,
                            .attention_gaze_origin_y = 62.5f,
                            .attention_gaze_origin_z = 63.5f,
                            .attention_gaze_vector_x = 64.5f,
                            .attention_gaze_vector_y = 65.5f,
                            .attention_gaze_vector_z = 66.5f,
                            .attention_intersection_x = 67.5f,
                            .attention_intersection_y = 68.5f,
                            .confusion_score = 69.5f,
                            .confusion_valid = true,
                            .engagement_intention = true,
                            .engagement_score = 72.5f,
                            .engagement_valid = true};
    // The numbers in the initialiser follow the field positions: whole numbers carry the position
    // itself, as in detection_x = 2, and floats the position plus a half, as in head_yaw = 13.5f
    // for field 13. A new field in the middle therefore means renumbering what comes after it.
    // Most of the check is that the initialiser compiles; these three reads sample the start, the
    // end and the string.
    EXPECT_EQ(named.detection_x, 2);
    EXPECT_FLOAT_EQ(named.engagement_score, 72.5f);
    EXPECT_EQ(named.attention_looked_object, "object");
    // Types and counts alone do not tie a number to a name. Comparing addresses at both ends does:
    // f1 must be face_id and f73 must be engagement_valid. A designated initialiser may leave a
    // field out without an error, so the binding count, not the initialiser, is what notices an
    // added field.
    EXPECT_EQ(&f1, &p.face_id);
    EXPECT_EQ(&f73, &p.engagement_valid);
}

// Repeats the two checks of the test above on the four nested records: a binding for the number
// and types of fields, then a designated initialiser for their names and order. Each record has
// its own block, so r, named and valid can be declared again.
TEST(QuorinRecords, MemberRecordsInBindingOrder) {
    {
        QuorinFaceID r;
        // The bound names are local and need not match the fields. If current and count changed
        // places in the record, both being 32-bit integers, the assertions below would still hold;
        // the initialiser in this block would then no longer compile.
        auto& [current, count, valid, name, persistent_face_id] = r;
        static_assert(std::is_same_v<decltype(current), std::int32_t>);
        static_assert(std::is_same_v<decltype(count), std::int32_t>);
        static_assert(std::is_same_v<decltype(valid), bool>);
        static_assert(std::is_same_v<decltype(name), std::string>);
        static_assert(std::is_same_v<decltype(persistent_face_id), std::string>);
        // Distinct values for the two integers let the read-back tell them apart: count must give
        // 2, and reading current by mistake would give 1.
        QuorinFaceID named{.current = 1, .count = 2, .valid = true, .name = "n", .persistent_face_id = "p"};
        EXPECT_EQ(named.count, 2);
    }
    {
        QuorinLandmarks r;
        auto& [x, y, visibility, valid] = r;
        static_assert(std::is_same_v<decltype(x), std::vector<float>>);
        static_assert(std::is_same_v<decltype(y), std::vector<float>>);
        // std::vector<bool> packs its elements into bits and offers no pointer to bool. Code that
        // hands these flags to a plain bool array has to copy them one by one, while x and y can
        // be copied as blocks of floats.
        static_assert(std::is_same_v<decltype(visibility), std::vector<bool>>);
        static_assert(std::is_same_v<decltype(valid), bool>);
        // The record is an aggregate without a constructor that could compare the list lengths.
        // Whoever fills it must keep x, y and visibility in step, as done here with one entry
        // each.
        QuorinLandmarks named{.x = {1.f}, .y = {2.f}, .visibility = {true}, .valid = true};
        EXPECT_TRUE(named.valid);
    }
    {
        QuorinActionUnits r;
        auto& [names, values, confidence, valid] = r;
        static_assert(std::is_same_v<decltype(names), std::vector<std::string>>);
        static_assert(std::is_same_v<decltype(values), std::vector<float>>);
        // One number for the whole record, in contrast to the lists beside it. Turning it into a
        // list per unit would change the record for callers, and this assertion would fail.
        static_assert(std::is_same_v<decltype(confidence), float>);
        static_assert(std::is_same_v<decltype(valid), bool>);
        // A confidence of zero next to valid = true is accepted, since the fields are independent.
        // Readers should test valid and not take a zero confidence for a missing result.
        QuorinActionUnits named{.names = {"AU01"}, .values = {0.5f}, .confidence = 0.f, .valid = true};
        EXPECT_EQ(named.names[0], "AU01");
    }
    {
        QuorinEmotionZones r;
        auto& [labels, probabilities, current, confidence, valid] = r;
        static_assert(std::is_same_v<decltype(labels), std::vector<std::string>>);
        static_assert(std::is_same_v<decltype(probabilities), std::vector<float>>);
        // The current zone is held as its own string and not as an index into labels, so it stays
        // readable when the lists are empty, which is the default state checked further down.
        static_assert(std::is_same_v<decltype(current), std::string>);
        static_assert(std::is_same_v<decltype(confidence), float>);
        static_assert(std::is_same_v<decltype(valid), bool>);
        // "Calm" is written twice because nothing in the aggregate links current to an entry of
        // labels. Code that fills the record has to keep the two consistent itself.
        QuorinEmotionZones named{
            .labels = {"Calm"}, .probabilities = {1.f}, .current = "Calm", .confidence = 1.f, .valid = true};
        EXPECT_EQ(named.current, "Calm");
    }
}

TEST(QuorinRecords, PlainValueTypes) {
    // Being an aggregate is what permits the designated initialisers above and the brace
    // assignment in CopiesAreDeep. A user-declared constructor, a private field or a virtual
    // function would take that away and break callers who build records the same way.
    static_assert(std::is_aggregate_v<QuorinPredictions>);
    // A virtual function would typically add a hidden pointer ahead of field 1 and move the fields
    // that callers were compiled against.
    static_assert(!std::is_polymorphic_v<QuorinPredictions>);
    // Both halves matter: a const or reference field would leave copy construction working but
    // remove assignment, and callers who reuse one record from frame to frame would stop
    // compiling.
    static_assert(std::is_copy_constructible_v<QuorinPredictions> && std::is_copy_assignable_v<QuorinPredictions>);
    static_assert(std::is_aggregate_v<QuorinFaceID> && std::is_aggregate_v<QuorinLandmarks> &&
                  std::is_aggregate_v<QuorinActionUnits> && std::is_aggregate_v<QuorinEmotionZones>);
    static_assert(sizeof(QuorinImageType) == 4);
    // Fixing the underlying type keeps the enum at the same width across compilers and lets its
    // values travel as plain 32-bit integers. The size check above follows from this one.
    static_assert(std::is_same_v<std::underlying_type_t<QuorinImageType>, std::int32_t>);
    // The numbers are part of the contract, because callers of the C interface pass them as plain
    // integers: the wrapper tests give 1001 for the image type of a three-channel frame. Inserting
    // a new type in the middle would shift the later ones. The texture calls there use 1001 as an
    // orientation code, a separate numbering.
    EXPECT_EQ(int(QuorinImageType::BGR), 1001);
    EXPECT_EQ(int(QuorinImageType::RGB), 1002);
    EXPECT_EQ(int(QuorinImageType::BGRA), 1003);
    EXPECT_EQ(int(QuorinImageType::RGBA), 1004);
    EXPECT_EQ(int(QuorinImageType::GRAY), 1005);
}

TEST(QuorinRecords, DefaultsAreEmptyAndInvalid) {
    // A const object without an initialiser is allowed only if its scalar fields have default
    // member initialisers. Dropping one from the record therefore stops compilation here instead
    // of leaving a field with an indeterminate value.
    const QuorinPredictions p;
    EXPECT_EQ(p.face_id.current, 0);
    EXPECT_EQ(p.face_id.count, 0);
    EXPECT_FALSE(p.face_id.valid);
    EXPECT_TRUE(p.face_id.name.empty());
    EXPECT_TRUE(p.face_id.persistent_face_id.empty());
    EXPECT_FALSE(p.detection_valid);
    EXPECT_EQ(p.detection_width, 0);
    // With the lists empty, a loop over their sizes does nothing on a default record, but reading
    // element 0 would be out of range. Readers check valid or the size first.
    EXPECT_TRUE(p.landmarks.x.empty() && p.landmarks.y.empty() && p.landmarks.visibility.empty());
    EXPECT_FALSE(p.landmarks.valid);
    EXPECT_TRUE(p.action_units.names.empty());
    EXPECT_EQ(p.action_units.confidence, 0.0f);
    // An invalid emotion-zone group reads "Unknown" with empty lists.
    EXPECT_EQ(p.emotion_zones.current, "Unknown");
    // The default current is thus a text that does not occur in labels. Code that searches labels
    // for the current zone has to cope with finding no match.
    EXPECT_TRUE(p.emotion_zones.labels.empty() && p.emotion_zones.probabilities.empty());
    EXPECT_EQ(p.emotion_zones.confidence, 0.0f);
    EXPECT_FALSE(p.emotion_zones.valid);
    EXPECT_FALSE(p.gaze_left_eye_tracked);
    EXPECT_FALSE(p.gaze_right_eye_tracked);
    EXPECT_TRUE(p.attention_looked_object.empty());
    // Eleven flags joined by "or" in one expectation: a single true one fails it, though the
    // message does not say which. A new group with its own valid flag has to be added here by
    // hand.
    EXPECT_FALSE(p.avad_valid || p.vvad_valid || p.attention_valid || p.confusion_valid || p.engagement_valid ||
                 p.affect_valid || p.image_quality_valid || p.gaze_valid || p.head_angles_valid ||
                 p.head_position_valid || p.visibility_valid);
}

TEST(QuorinRecords, CopiesAreDeep) {
    QuorinPredictions a;
    // Values go in by position: current 3, count 4, valid, name, persistent id. Sixty-four
    // characters exceed the in-object buffer of the common string implementations and so live on
    // the heap, while "Ann" fits inside the object; the copy has to be right for both.
    a.face_id = {3, 4, true, "Ann", std::string(64, 'a')};
    a.landmarks.x = {1.f, 2.f};
    a.landmarks.visibility = {true, false};
    a.action_units.names = {"AU01", "AU02"};
    a.emotion_zones.labels = {"Calm"};
    a.attention_looked_object = "screen";
    // The copy must come before the edits. From here on a is changed and b has to keep the earlier
    // values; any storage shared between the two would let an edit show through.
    QuorinPredictions b = a;
    // Single elements are overwritten in place and not replaced by new containers. That is the
    // kind of change that would reach b if a buffer were shared.
    a.face_id.name[0] = 'X';
    a.landmarks.x[0] = 9.f;
    a.landmarks.visibility[1] = true;
    a.action_units.names[0] = "AU99";
    // These two edits change the length as well as the content, so b must also have kept its own
    // sizes: one label and "screen" without the added mark.
    a.emotion_zones.labels.clear();
    a.attention_looked_object += "!";
    EXPECT_EQ(b.face_id.name, "Ann");
    EXPECT_EQ(b.face_id.persistent_face_id.size(), 64u);
    EXPECT_EQ(b.landmarks.x[0], 1.f);
    EXPECT_FALSE(b.landmarks.visibility[1]);
    EXPECT_EQ(b.action_units.names[0], "AU01");
    EXPECT_EQ(b.emotion_zones.labels.size(), 1u);
    EXPECT_EQ(b.attention_looked_object, "screen");
    std::vector<QuorinPredictions> list(3, b);
    // Appending to a full vector may reallocate and carry the three existing records to new
    // storage. Index 2 is the last of those three, so reading 3 from it shows that a record
    // survives being moved within a container.
    list.push_back(a);
    EXPECT_EQ(list[2].face_id.current, 3);
}
