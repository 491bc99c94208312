/*
 * Flat C interface of the face-analysis library, for callers that cannot use
 * the tvk::QuorinAPI class (managed runtimes, game engines loading symbols by
 * name). The wrapper keeps one process-wide facade.
 *
 * Conventions:
 *  - Every function is safe before QuorinWrapper_create and after
 *    QuorinWrapper_dealloc: functions answering a code return 2, getters
 *    return 0 and write nothing, functions without a result do nothing.
 *  - Codes: 0 success, 1 failure (refused argument, or an error inside the
 *    library; nothing is thrown across this interface), 2 no facade.
 *  - Null pointers are refused unless a function says otherwise; image sizes
 *    must lie in 1..65535.
 *  - Image types are QuorinImageType values: 1001 BGR, 1002 RGB, 1003 BGRA,
 *    1004 RGBA, 1005 GRAY; any other value is read as 1001 (BGR).
 *  - Texture orientation codes (the *_unity* functions): 1000, 1001, 1002,
 *    1003 as documented on each function; any other code means no transform.
 *  - One call at a time: the functions share one facade and are not
 *    synchronised.
 *
 * Compiles as C11 and as C++.
 */
#ifndef KV_QUORIN_WRAPPER_H
#define KV_QUORIN_WRAPPER_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KV_QUORIN_BUILDING)
#define QUORIN_WRAPPER_API __declspec(dllexport)
#else
#define QUORIN_WRAPPER_API __declspec(dllimport)
#endif
#else
#define QUORIN_WRAPPER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the fixed output arrays. */
#define QUORIN_WRAPPER_LANDMARKS 68
#define QUORIN_WRAPPER_ACTION_UNITS 15
#define QUORIN_WRAPPER_NAME_BYTES 128
#define QUORIN_WRAPPER_FACE_ID_BYTES 65

/* Column groups of the results file, in this order (same layout as the
 * library's own column flags). */
typedef struct QuorinWrapperCSVConfig {
    bool frame_info;
    bool face_id;
    bool face_detection;
    bool head_position;
    bool head_orientation;
    bool face_landmarks;
    bool gaze;
    bool action_units;
    bool affect;
    bool imho;
    bool face_image_quality;
    bool emotion_zone;
    bool vvad;
    bool avad;
    bool attention;
    bool confusion;
    bool interaction_engagement;
} QuorinWrapperCSVConfig;

/* ---- Lifecycle and texts ---- */

/* Makes a new facade (destroying one made earlier) and returns it as an opaque
 * handle; null when it could not be made. */
QUORIN_WRAPPER_API void* QuorinWrapper_create(void);
/* Destroys the facade; buffers from QuorinWrapper_overlay stay valid. */
QUORIN_WRAPPER_API void QuorinWrapper_dealloc(void);
/* Stores a new NUL-terminated copy of the version text ("3.2.0") in *out;
 * release it with QuorinWrapper_free_string. Needs no facade. */
QUORIN_WRAPPER_API void QuorinWrapper_version(char** out);
/* Releases a text made by QuorinWrapper_version; null is ignored. */
QUORIN_WRAPPER_API void QuorinWrapper_free_string(char* text);
/* Releases a buffer made by QuorinWrapper_overlay: 0 when released, 1 when the
 * buffer is not one of the library's (it is then left alone). */
QUORIN_WRAPPER_API int QuorinWrapper_free_buffer(uint8_t* buffer);
QUORIN_WRAPPER_API int QuorinWrapper_init(void);

/* ---- Settings ---- */

QUORIN_WRAPPER_API void QuorinWrapper_set_min_face_diagonal(int pixels);
QUORIN_WRAPPER_API void QuorinWrapper_set_predictions_postprocessing_enabled(bool enabled);
QUORIN_WRAPPER_API void QuorinWrapper_set_inference_increment_enabled(bool enabled);
QUORIN_WRAPPER_API void QuorinWrapper_set_neutral_mood(float valence, float arousal);
QUORIN_WRAPPER_API void QuorinWrapper_set_log_level(int level);
QUORIN_WRAPPER_API int QuorinWrapper_set_max_faces_to_track(int faces);
QUORIN_WRAPPER_API void QuorinWrapper_set_video_fps(float fps);
QUORIN_WRAPPER_API void QuorinWrapper_set_min_process_time(float ms);
QUORIN_WRAPPER_API int QuorinWrapper_load_object_mappings(const char* path);
QUORIN_WRAPPER_API int QuorinWrapper_load_camera_calibration(const char* path);
QUORIN_WRAPPER_API void QuorinWrapper_set_look_ahead_angles(float first, float second);
QUORIN_WRAPPER_API void QuorinWrapper_set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5);
/* A null dir selects the default per-user folder. */
QUORIN_WRAPPER_API void QuorinWrapper_set_neutral_data_directory(const char* dir);
/* Writes the mood; returns the mood's valid flag (0 or 1). */
QUORIN_WRAPPER_API int QuorinWrapper_retrieve_mood(float* mood);

/* ---- Neutral faces ---- */

/* persistent_face_id (may be null) receives 64 characters and a NUL (65 bytes).
 * A null name is an empty name. */
QUORIN_WRAPPER_API int QuorinWrapper_add_neutral_face(const uint16_t* width, const uint16_t* height, uint8_t* data,
                                                      int type, bool mirror, const char* name,
                                                      char* persistent_face_id);
QUORIN_WRAPPER_API int QuorinWrapper_add_neutral_face_unity_native(void* data, int width, int height, bool mirror,
                                                                   int orientation, const char* name,
                                                                   char* persistent_face_id);
QUORIN_WRAPPER_API int QuorinWrapper_add_neutral_face_to_existing_identity(const char* persistent_face_id,
                                                                           const uint16_t* width,
                                                                           const uint16_t* height, uint8_t* data,
                                                                           int type, bool mirror, const char* name);
QUORIN_WRAPPER_API int QuorinWrapper_remove_neutral_face_with_persistent_face_id(const char* persistent_face_id);
QUORIN_WRAPPER_API int QuorinWrapper_remove_neutral_face_with_user_defined_name(const char* name);
QUORIN_WRAPPER_API int QuorinWrapper_clear_neutral_faces(void);

/* ---- Emotion zones ---- */

QUORIN_WRAPPER_API int QuorinWrapper_add_emotion_zone(const char* label, float valence, float arousal,
                                                      float valence_spread, float arousal_spread);
QUORIN_WRAPPER_API int QuorinWrapper_remove_emotion_zone(const char* label);
QUORIN_WRAPPER_API int QuorinWrapper_load_emotion_zones_config(const char* path);
/* Number of zone labels in force (0 without a facade). */
QUORIN_WRAPPER_API int QuorinWrapper_get_emotion_zones_count(void);
/* Writes zone label `index` truncated to capacity - 1 characters, the rest of
 * the capacity bytes zero; 0 when written, 1 when refused, 2 without facade. */
QUORIN_WRAPPER_API int QuorinWrapper_get_emotion_zone_label(int index, char* label, int capacity);

/* ---- Frames and results file ---- */

QUORIN_WRAPPER_API int QuorinWrapper_run(void);
QUORIN_WRAPPER_API void QuorinWrapper_reset(void);
/* A refused image (null pointer, zero size) still replaces the last frame by
 * an empty one, so run never analyses a stale frame. */
QUORIN_WRAPPER_API void QuorinWrapper_set_image(const uint16_t* width, const uint16_t* height, uint8_t* data, int type,
                                                bool mirror);
QUORIN_WRAPPER_API int QuorinWrapper_set_audio(const uint8_t* data, const int* length_bytes, const int* sample_rate,
                                               const int* channels, const int* bytes_per_sample);
QUORIN_WRAPPER_API void QuorinWrapper_set_output_path(const char* path);
/* Starts writing with the columns frame info, affect, ImHO and emotion zone. */
QUORIN_WRAPPER_API int QuorinWrapper_start_write(void);
/* Starts writing with the caller's column flags; null selects the defaults. */
QUORIN_WRAPPER_API int QuorinWrapper_start_write_with_config(const QuorinWrapperCSVConfig* config);
QUORIN_WRAPPER_API void QuorinWrapper_stop_write(void);
/* Why the results file started last is incomplete: the system's reason for
 * its first failed write, close or rewrite (a full disk, a folder that went
 * away), or an empty text when every write succeeded. Read it after
 * QuorinWrapper_stop_write: stop_write itself answers nothing. Written as
 * QuorinWrapper_get_emotion_zone_label writes a label (truncated to
 * capacity - 1 characters, the rest zero); 0 when written, 1 when refused,
 * 2 without facade. */
QUORIN_WRAPPER_API int QuorinWrapper_get_last_write_error(char* text, int capacity);

/* ---- Overlays ---- */

QUORIN_WRAPPER_API void QuorinWrapper_set_overlay_canvas_size(int width, int height);
/* in_place true: draws into *data (width x height, the given type).
 * in_place false: draws with the canvas size in force and stores in *data a
 * buffer the library allocated (width and height follow its size); the
 * caller's own buffer is never released by the library. Release library
 * buffers with QuorinWrapper_free_buffer. */
QUORIN_WRAPPER_API void QuorinWrapper_overlay(uint16_t* width, uint16_t* height, uint8_t** data, int type, bool mirror,
                                              bool in_place);

/* ---- Per-face results ----
 * Each getter takes the face index first and returns 0 without writing when
 * the index is not below QuorinWrapper_get_detections_count(); otherwise it
 * writes its outputs when the group is valid (except where noted) and returns
 * the group's valid flag. */

QUORIN_WRAPPER_API int QuorinWrapper_get_detections_count(void);
QUORIN_WRAPPER_API int QuorinWrapper_get_face_visibility(int face, bool* mouth, bool* nose, bool* left_eye,
                                                         bool* right_eye);
/* x, y, visibility: QUORIN_WRAPPER_LANDMARKS entries each. */
QUORIN_WRAPPER_API int QuorinWrapper_get_landmarks(int face, float* x, float* y, bool* visibility);
/* values: QUORIN_WRAPPER_ACTION_UNITS entries. */
QUORIN_WRAPPER_API int QuorinWrapper_get_aus(int face, float* values, float* confidence);
/* values: at most capacity entries; *count (may be null) receives the number
 * of action units the library has. */
QUORIN_WRAPPER_API int QuorinWrapper_get_aus_with_capacity(int face, float* values, int capacity, int* count,
                                                           float* confidence);
QUORIN_WRAPPER_API int QuorinWrapper_get_affect(int face, float* valence, float* arousal, float* dominance);
/* angles: 4 floats, vectors: 6 floats. */
QUORIN_WRAPPER_API int QuorinWrapper_get_gaze(int face, float* angles, float* vectors, bool* left_occluded,
                                              bool* right_occluded);
QUORIN_WRAPPER_API int QuorinWrapper_get_head_angles(int face, float* yaw, float* pitch, float* roll);
QUORIN_WRAPPER_API int QuorinWrapper_get_head_position(int face, float* x, float* y, float* z);
/* name (may be null): 128 bytes; persistent_face_id (may be null): 65 bytes. */
QUORIN_WRAPPER_API int QuorinWrapper_get_face_id(int face, int* current, int* count, char* name,
                                                 char* persistent_face_id);
QUORIN_WRAPPER_API int QuorinWrapper_get_face_detection(int face, int* x, int* y, int* width, int* height);
QUORIN_WRAPPER_API int QuorinWrapper_get_image_quality(int face, bool* acceptable, bool* blurry, bool* too_dark,
                                                       bool* too_bright, bool* nir);
QUORIN_WRAPPER_API int QuorinWrapper_get_vvad(int face, bool* talking, float* confidence);
QUORIN_WRAPPER_API int QuorinWrapper_get_attention(int face, char* object, int capacity, bool* looking_ahead);
/* probabilities: one per zone label (QuorinWrapper_get_emotion_zones_count). */
QUORIN_WRAPPER_API int QuorinWrapper_get_emotion_zones(int face, float* probabilities, float* confidence);
/* probabilities: at most capacity entries; *count (may be null) receives the
 * number of zones of the face. */
QUORIN_WRAPPER_API int QuorinWrapper_get_emotion_zones_with_capacity(int face, float* probabilities, int capacity,
                                                                     int* count, float* confidence);
/* The score is written whatever the valid flag. */
QUORIN_WRAPPER_API int QuorinWrapper_get_confusion(int face, float* score);
/* Both are written whatever the valid flag. */
QUORIN_WRAPPER_API int QuorinWrapper_get_interaction_engagement(int face, bool* intention, float* score);

/* ---- Texture layouts ----
 * data holds height rows of width pixels, 8 bits per channel, tightly packed.
 *
 * _unity_native (RGBA): 1000 flips the caller's buffer upside down in place;
 *   1001 turns it 90 degrees clockwise, 1002 counter-clockwise, into a new
 *   image (width and height exchanged); 1003 none. The mirror flag is inverted
 *   for 1001, 1002 and 1003.
 * _unity (RGB): 1001 turns 90 degrees clockwise and 1002 counter-clockwise
 *   into a new image; 1003 turns 180 degrees in the caller's buffer. The
 *   mirror flag is always inverted.
 * _unity_alternative (RGBA at *data): set_image reads an upside-down copy;
 *   overlay flips the caller's buffer upside down in place (it stays so).
 */

QUORIN_WRAPPER_API void QuorinWrapper_set_image_unity_native(void* data, int width, int height, bool mirror,
                                                             int orientation);
QUORIN_WRAPPER_API void QuorinWrapper_set_image_unity(void* data, int width, int height, bool mirror, int orientation);
QUORIN_WRAPPER_API void QuorinWrapper_set_image_unity_alternative(void** data, int width, int height, bool mirror);
/* After drawing, a turned image is copied back (width and height exchanged)
 * and the buffer is flipped around both axes. */
QUORIN_WRAPPER_API void QuorinWrapper_overlay_unity_native(void* data, int width, int height, bool mirror,
                                                           int orientation);
/* With a 90-degree code the drawing goes into the turned copy only. */
QUORIN_WRAPPER_API void QuorinWrapper_overlay_unity(void* data, int width, int height, bool mirror, int orientation);
QUORIN_WRAPPER_API void QuorinWrapper_overlay_unity_alternative(void** data, int width, int height, bool mirror);

#ifdef __cplusplus
}
#endif

#endif /* KV_QUORIN_WRAPPER_H */
