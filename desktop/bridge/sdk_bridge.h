// The desktop analyser's bridge to the face-analysis library.
//
// The bridge owns the one library object of the process and serialises every
// call into it with one mutex. Its functions take only scalars, pointers and
// NUL-terminated texts and are exported by name from the program. No exception
// leaves them.
//
// Images are packed 8-bit BGR, 3 bytes per pixel, rows top to bottom, each row
// exactly width x 3 bytes.
//
// Locking: "blocking" functions wait for the library mutex; the live-frame and
// result-reading functions only try it and report busy instead of waiting.
// sdk_process_video_file holds the mutex for the whole video; sdk_reset and
// sdk_abort end a running video through two flags read without the mutex.
#pragma once

#include <stdbool.h>

#if defined(_WIN32)
#define SDK_BRIDGE_EXPORT __declspec(dllexport)
#else
#define SDK_BRIDGE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the bridge's own checks (library codes pass through unchanged).
enum {
  SDK_BRIDGE_OK = 0,
  SDK_BRIDGE_FAILED = 1,        // an exception, or the library's own failure
  SDK_BRIDGE_NOT_ANALYSED = 2,  // no library object, busy, resetting, or an unusable image
  SDK_BRIDGE_NOT_OPENED = 3,    // the video path is not an existing regular file, or did not open
  SDK_BRIDGE_FILE_CHANGED = 4,  // the video file was cut or rewritten in place while it was read
  SDK_BRIDGE_FILE_SHORT = 5,    // the video's data ends before the length its file states (read in full)
};

// Creates the library object when there is none, then initialises it (again).
// 0 on success, the library's code otherwise, 1 on an exception.
SDK_BRIDGE_EXPORT int sdk_init(void);
// Why the last sdk_init failed, one line ("" after a success, before any init or
// without a library object); valid until the next call.
SDK_BRIDGE_EXPORT const char* sdk_last_init_error(void);
// Destroys the library object (it stores its enrolled neutral faces).
SDK_BRIDGE_EXPORT void sdk_cleanup(void);
// The library's version text ("unknown" on failure); valid until the next call.
SDK_BRIDGE_EXPORT const char* sdk_version(void);

SDK_BRIDGE_EXPORT void sdk_set_fps(float fps);
SDK_BRIDGE_EXPORT void sdk_set_output_path(const char* path);
// Starts the results file with every column group; 1 without a library object.
SDK_BRIDGE_EXPORT int sdk_start_write(void);
// Stops the results file (closes it and rewrites its face-identity column).
SDK_BRIDGE_EXPORT void sdk_stop_write(void);
// Why the results file that the last sdk_stop_write closed is incomplete (a
// failed write, for example on a full disk, with the system's reason), or why
// the last failed sdk_start_write could not open its file; "" when it was
// written in full or there is no library object. Valid until the next call.
SDK_BRIDGE_EXPORT const char* sdk_last_write_error(void);
// Resets the library; ends a running video first.
SDK_BRIDGE_EXPORT void sdk_reset(void);
// Asks a running video to end after its current frame.
SDK_BRIDGE_EXPORT void sdk_abort(void);

// Replaces every enrolled neutral face by the face in this image, named "primary".
// When the face cannot be enrolled (the library's code: 3 no face, 1 not usable)
// the enrolled faces stay as they were.
SDK_BRIDGE_EXPORT int sdk_baseline_primary(int width, int height, const unsigned char* bgr);
// Analyses one live frame; 2 when it was dropped (busy, resetting, no library
// object, or an image under 32 x 32 or over 65535 on a side).
SDK_BRIDGE_EXPORT int sdk_process_raw_frame(int width, int height, const unsigned char* bgr);
// Analyses a video file frame by frame (frames wider than 1280 pixels are
// scaled down to 1280). 0 when it ran to its end or was ended by sdk_abort or
// sdk_reset; 2 without a library object; 3 when the path is not an existing
// regular file or does not open as a video; 1 when reading failed midway; 4
// when the file was cut or rewritten while it was read; 5 when it was read to
// its end but its data ends before the length the file states (an unfinished
// download or copy). With 4 and 5 the frames that were there were analysed.
SDK_BRIDGE_EXPORT int sdk_process_video_file(const char* path);

// The first face's results (see the bridge's documentation for the outputs and
// when each is written). 0 when read, 1 when busy or the read failed, 2
// without a library object.
SDK_BRIDGE_EXPORT int sdk_get_latest_results(
    float* valence, float* arousal, float* dominance, float* gaze_x, float* gaze_y, float* gaze_z, float* gaze_yaw,
    float* gaze_pitch, float* confidence, float* head_yaw, float* head_pitch, float* head_roll, float* head_x,
    float* head_y, float* head_z, int* face_id, int* face_count, bool* talking, bool* mouth_obstructed,
    bool* eyes_obstructed, const char** emotion_label, bool* quality_acceptable, bool* quality_blurry,
    bool* quality_too_dark, bool* quality_too_bright, float* au01, float* au02, float* au04, float* au05, float* au06,
    float* au07, float* au09, float* au10, float* au12, float* au14, float* au15, float* au17, float* au23, float* au25,
    float* au45, float* landmarks_x, float* landmarks_y);

// Per-face arrays for up to max_faces faces: ids (1 per face), boxes (4),
// key points (10), eye points (24), values (16, at the offsets LiveValueIndex.h
// names) and 32-byte label slots (1). Returns the number of faces written.
SDK_BRIDGE_EXPORT int sdk_get_multi_face_data(int* ids, float* boxes, float* key_points, float* eye_points,
                                              float* values, char (*labels)[32], int max_faces);

#ifdef __cplusplus
}
#endif
