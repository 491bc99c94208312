// The flat C interface over one process-wide facade. Every export checks for
// the facade, refuses unusable pointers and sizes, and catches whatever the
// library throws: nothing but codes crosses this boundary.
#include "api/QuorinWrapper.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "api/QuorinAPI.h"
#include "api/TextureLayout.h"
#include "output/CSVWriter.h"
#include "runtime/KVLog.h"

// The C column flags must be the library's own, field for field.
static_assert(std::is_standard_layout_v<QuorinWrapperCSVConfig>);
// offsetof is only guaranteed for standard-layout types, so this must hold before the per-field
// checks below mean anything.
static_assert(std::is_standard_layout_v<tvk::KVCSVConfig>);
static_assert(sizeof(QuorinWrapperCSVConfig) == sizeof(tvk::KVCSVConfig));
// Seventeen bools and nothing else means no padding, so the seventeen field checks below account
// for every byte. A new column flag needs a field in both structs, a higher number here and one
// more KV_SAME_FLAG line.
static_assert(sizeof(QuorinWrapperCSVConfig) == 17 * sizeof(bool));
// Compares the position of one field in both structs at compile time; the stringized field name in
// the message tells which flag moved. Two flags swapped in one struct would pass the size checks
// above but fail here.
#define KV_SAME_FLAG(f) \
    static_assert(offsetof(QuorinWrapperCSVConfig, f) == offsetof(tvk::KVCSVConfig, f), "column flag " #f " moved")
KV_SAME_FLAG(frame_info);
KV_SAME_FLAG(face_id);
KV_SAME_FLAG(face_detection);
KV_SAME_FLAG(head_position);
KV_SAME_FLAG(head_orientation);
KV_SAME_FLAG(face_landmarks);
KV_SAME_FLAG(gaze);
KV_SAME_FLAG(action_units);
KV_SAME_FLAG(affect);
KV_SAME_FLAG(imho);
KV_SAME_FLAG(face_image_quality);
KV_SAME_FLAG(emotion_zone);
KV_SAME_FLAG(vvad);
KV_SAME_FLAG(avad);
KV_SAME_FLAG(attention);
KV_SAME_FLAG(confusion);
KV_SAME_FLAG(interaction_engagement);
#undef KV_SAME_FLAG

namespace {

using tvk::KV_ERROR;
using tvk::QuorinAPI;
using tvk::QuorinImageType;
using tvk::QuorinPredictions;
using tvk::texture::prepare_native;
using tvk::texture::prepare_unity;
using tvk::texture::Prepared;

constexpr const char* kTag = "KV.QuorinWrapper";
// Bytes per pixel, as handed to the texture helpers; not to be confused with
// QuorinImageType::RGBA, whose value is 1004.
constexpr int kRGBA = 4;

// Owned by this file: only create sets it to a facade, and create and dealloc delete it. Null
// means there is no facade, which the call helpers below turn into their "no facade" answer. No
// lock guards it, so create and dealloc must not overlap with other exports.
QuorinAPI* mSDKAPI = nullptr;

// Buffers this library allocated for the caller (the canvas form of overlay).
std::mutex gBuffersMutex;
// Membership marks an array as allocated here with new[] and currently in the caller's hands. The
// set does not belong to the facade, so a buffer can still be given back after dealloc.
std::unordered_set<std::uint8_t*> gBuffers;

// Never throws: it runs while a buffer is handed back, also after an error.
void registerBuffer(std::uint8_t* buffer) noexcept {
    // Locking and inserting can both throw, and an exception leaving a noexcept function ends the
    // process, so everything is caught here.
    try {
        std::lock_guard<std::mutex> lock(gBuffersMutex);
        gBuffers.insert(buffer);
    } catch (...) {
        // The caller still receives the buffer in this case. If it is passed to overlay again,
        // takeBuffer does not recognise it and overlay copies it like any foreign array.
        KV_ERROR(kTag,
                 "overlay: the buffer handed back could not be recorded; QuorinWrapper_free_buffer will refuse it");
    }
}

// Claims a buffer: true means it was recorded and now belongs to the calling code, which must
// delete it or record it again. Search and removal are one erase under one lock, so of two threads
// passing the same pointer only one gets true.
bool takeBuffer(std::uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(gBuffersMutex);
    return gBuffers.erase(buffer) > 0;
}

// Call this only from inside a catch block. The bare throw raises the exception being handled once
// more so that its type can be sorted out here; with no exception in flight it would end the
// process.
void logException(const char* call) {
    try {
        throw;
    } catch (const std::exception& e) {
        KV_ERROR(kTag, "%s: %s", call, e.what());
    } catch (...) {
        KV_ERROR(kTag, "%s: unknown error", call);
    }
}

// Functions answering a code: 2 without a facade, 1 when something was thrown.
template <class F>
int codeCall(const char* call, F&& body) {
    // Whatever the body returns goes to the caller unchanged, so the facade's own codes share the
    // range with the 1 and 2 given here.
    if (mSDKAPI == nullptr) return 2;
    try {
        return body();
    } catch (...) {
        logException(call);
        return 1;
    }
}

// Getters: 0 without a facade and when something was thrown.
template <class F>
int getterCall(const char* call, F&& body) {
    // Tested before the body runs, so bodies may use mSDKAPI without a check of their own. The 0
    // is the same answer a body gives for bad arguments or an invalid group, so callers cannot
    // tell these cases apart.
    if (mSDKAPI == nullptr) return 0;
    try {
        return body();
    } catch (...) {
        logException(call);
        return 0;
    }
}

// Functions without a result: nothing without a facade.
template <class F>
void voidCall(const char* call, F&& body) {
    // With no code to return, the log is the only trace of a failure, and a call without a facade
    // is dropped without even that.
    if (mSDKAPI == nullptr) return;
    try {
        body();
    } catch (...) {
        logException(call);
    }
}

// Turns the caller's plain int into a valid enum value. 1002 to 1005 are kept, while 1001 and
// every other number give BGR: 1004 becomes RGBA, 7 becomes BGR. The bounds must follow the enum
// if a type is added.
QuorinImageType clampType(int type) {
    return (type >= 1002 && type <= 1005) ? static_cast<QuorinImageType>(type) : QuorinImageType::BGR;
}

// Bytes per pixel, used to size the copy in overlay. The default covers BGR and RGB, so a new type
// with another pixel size needs its own case.
int channelsOf(QuorinImageType type) {
    switch (type) {
        case QuorinImageType::BGRA:
        case QuorinImageType::RGBA: return 4;
        case QuorinImageType::GRAY: return 1;
        default: return 3;
    }
}

// The upper bound is the largest 16-bit value, because the facade takes sizes as uint16_t: without
// it a width of 65536 would be narrowed to 0.
bool sizeOk(int width, int height) { return width >= 1 && width <= 65535 && height >= 1 && height <= 65535; }

// The current record of one face; false for an index outside the current list.
bool fetch(int face, QuorinPredictions& out) {
    // Each call asks the facade for the whole list again, so two getters called around a run may
    // describe different frames.
    std::vector<QuorinPredictions> records;
    mSDKAPI->get_predictions(records);
    // The sign is tested before the cast, which would turn -1 into a huge index. On false, out
    // keeps what it held.
    if (face < 0 || static_cast<std::size_t>(face) >= records.size()) return false;
    // The list is a local copy, so the record's strings and vectors can be moved out instead of
    // copied.
    out = std::move(records[static_cast<std::size_t>(face)]);
    return true;
}

// Copies at most capacity - 1 characters and zero-fills the rest of capacity bytes.
void copyText(const std::string& text, char* out, std::size_t capacity) {
    // capacity must be at least 1, as 0 - 1 would wrap to the largest size_t; callers test this or
    // pass a fixed buffer size. With "happy" and capacity 4, n is min(5, 3) = 3, and the result is
    // "hap" plus one zero byte.
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    // Writes at least one byte, since n is at most capacity - 1, and that byte is the terminator.
    // The whole capacity is written, so the caller's buffer must really be that long even for a
    // short text.
    std::memset(out + n, 0, capacity - n);
}

void setImage(int width, int height, std::uint8_t* data, QuorinImageType type, bool mirror) {
    // The narrowing keeps the value only for sizes up to 65535, which the callers have checked
    // with sizeOk on the sizes they were given.
    const auto w = static_cast<std::uint16_t>(width);
    const auto h = static_cast<std::uint16_t>(height);
    mSDKAPI->set_image(w, h, data, type, mirror);
}

// Replaces the current frame by an empty one after a refused image.
void clearImage(const char* call, const char* why) {
    // The log entry names the export and the reason, because the functions that come here return
    // nothing to their caller.
    KV_ERROR(kTag, "%s: %s", call, why);
    const std::uint16_t zero = 0;
    mSDKAPI->set_image(zero, zero, nullptr, QuorinImageType::BGR, false);
}

// Shared by both exports that create a new identity. A null name is passed on as an empty string,
// and a null persistent_face_id means the caller does not want the id.
int addNeutral(std::uint16_t width, std::uint16_t height, std::uint8_t* data, QuorinImageType type, bool mirror,
               const char* name, char* persistent_face_id) {
    std::string id;
    const int code = mSDKAPI->add_neutral_face(width, height, data, type, mirror, name ? name : "", id);
    // The id's length decides first: anything but 64 characters gives 1, whatever code the facade
    // returned, and leaves the caller's buffer untouched. With a full id, the facade's code is
    // returned as it is.
    if (id.size() != 64) return 1;
    if (persistent_face_id != nullptr) {
        // Needs room for 65 bytes in the caller's buffer: 64 characters and the terminator set
        // below.
        std::memcpy(persistent_face_id, id.data(), 64);
        persistent_face_id[64] = '\0';
    }
    return code;
}

}  // namespace

using tvk::KV_ERROR;

extern "C" {

// ---- Lifecycle and texts ----

void* QuorinWrapper_create(void) {
    // There is at most one facade, so a second create destroys the first, and a pointer returned
    // earlier must no longer be used. The exports take no handle; they all work on the shared
    // pointer.
    try {
        delete mSDKAPI;
        // Cleared before construction, so that a throwing constructor cannot leave the address of
        // the deleted facade behind.
        mSDKAPI = nullptr;
        mSDKAPI = new QuorinAPI();
        return mSDKAPI;
    } catch (...) {
        logException("create");
        mSDKAPI = nullptr;
        return nullptr;
    }
}

void QuorinWrapper_dealloc(void) {
    // The shared pointer is cleared before the delete, so it never refers to a facade being torn
    // down. Without a facade this deletes null, which does nothing, so repeated calls are
    // harmless.
    QuorinAPI* facade = mSDKAPI;
    mSDKAPI = nullptr;
    try {
        delete facade;
    } catch (...) {
        logException("dealloc");
    }
}

void QuorinWrapper_version(char** out) {
    // On a null pointer, and also when something is thrown below, nothing is written to the
    // caller's variable.
    if (out == nullptr) return;
    try {
        // The version needs no engine; a facade answers it when there is one.
        const std::string text = mSDKAPI ? mSDKAPI->version() : std::string("3.2.0");
        // One extra byte for the terminator, which the copy from c_str() includes. The caller owns
        // the array and returns it through QuorinWrapper_free_string, whose delete[] matches this
        // new[].
        char* buffer = new char[text.size() + 1];
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *out = buffer;
    } catch (...) {
        logException("version");
    }
}

void QuorinWrapper_free_string(char* text) { delete[] text; }

int QuorinWrapper_free_buffer(std::uint8_t* buffer) {
    try {
        // Claiming removes the record before the memory is freed, so a second call with the same
        // pointer is refused instead of freeing twice. The null test comes first and needs no
        // lock.
        if (buffer == nullptr || !takeBuffer(buffer)) {
            KV_ERROR(kTag, "free_buffer: not a buffer of this library; left alone");
            return 1;
        }
    } catch (...) {
        logException("free_buffer");
        return 1;
    }
    // Reached only after takeBuffer handed over ownership. No facade is needed here, unlike in
    // most exports.
    delete[] buffer;
    return 0;
}

int QuorinWrapper_init(void) {
    return codeCall("init", [] { return mSDKAPI->init(); });
}

// ---- Settings ----

void QuorinWrapper_set_min_face_diagonal(int pixels) {
    voidCall("set_min_face_diagonal", [&] {
        // Checked before the cast to 16 bits, which would turn 65536 into 0 and -1 into 65535.
        if (pixels < 0 || pixels > 65535) {
            KV_ERROR(kTag, "set_min_face_diagonal: %d is outside 0..65535", pixels);
            return;
        }
        mSDKAPI->set_min_face_diagonal(static_cast<std::uint16_t>(pixels));
    });
}

void QuorinWrapper_set_predictions_postprocessing_enabled(bool enabled) {
    voidCall("set_predictions_postprocessing_enabled",
             [&] { mSDKAPI->set_predictions_postprocessing_enabled(enabled); });
}

void QuorinWrapper_set_inference_increment_enabled(bool enabled) {
    voidCall("set_inference_increment_enabled", [&] { mSDKAPI->set_inference_increment_enabled(enabled); });
}

void QuorinWrapper_set_neutral_mood(float valence, float arousal) {
    voidCall("set_neutral_mood", [&] { mSDKAPI->set_neutral_mood(valence, arousal); });
}

void QuorinWrapper_set_log_level(int level) {
    voidCall("set_log_level", [&] { mSDKAPI->set_log_level(level); });
}

int QuorinWrapper_set_max_faces_to_track(int faces) {
    return codeCall("set_max_faces_to_track", [&] { return mSDKAPI->set_max_faces_to_track(faces); });
}

void QuorinWrapper_set_video_fps(float fps) {
    voidCall("set_video_fps", [&] { mSDKAPI->set_video_fps(fps); });
}

void QuorinWrapper_set_min_process_time(float ms) {
    voidCall("set_min_process_time", [&] { mSDKAPI->set_min_process_time(ms); });
}

int QuorinWrapper_load_object_mappings(const char* path) {
    // A null path answers 1 without reaching the facade, the same code as for an exception. The
    // other exports taking a path or label, and the two removals of neutral faces, follow this
    // pattern.
    return codeCall("load_object_mappings", [&] { return path ? mSDKAPI->load_object_mappings(path) : 1; });
}

int QuorinWrapper_load_camera_calibration(const char* path) {
    return codeCall("load_camera_calibration", [&] { return path ? mSDKAPI->load_camera_calibration(path) : 1; });
}

void QuorinWrapper_set_look_ahead_angles(float first, float second) {
    voidCall("set_look_ahead_angles", [&] { mSDKAPI->set_look_ahead_angles(first, second); });
}

void QuorinWrapper_set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5) {
    voidCall("set_camera_transform", [&] { mSDKAPI->set_camera_transform(t0, t1, t2, t3, t4, t5); });
}

void QuorinWrapper_set_neutral_data_directory(const char* dir) {
    // A null directory is not refused but passed on as an empty string, unlike the null path in
    // set_output_path.
    voidCall("set_neutral_data_directory", [&] { mSDKAPI->set_neutral_data_directory(dir ? dir : ""); });
}

int QuorinWrapper_retrieve_mood(float* mood) {
    return getterCall("retrieve_mood", [&] {
        if (mood == nullptr) return 0;
        float value = 0.0f;
        bool valid = false;
        // The facade fills both locals. The value is stored for the caller even when valid is
        // false, so only the return value tells whether the mood counts.
        mSDKAPI->retrieve_mood(value, valid);
        *mood = value;
        return valid ? 1 : 0;
    });
}

// ---- Neutral faces ----

int QuorinWrapper_add_neutral_face(const std::uint16_t* width, const std::uint16_t* height, std::uint8_t* data,
                                   int type, bool mirror, const char* name, char* persistent_face_id) {
    return codeCall("add_neutral_face", [&] {
        // The sizes come by pointer; the null tests stand first so that the short-circuit keeps
        // the dereferences behind them.
        if (width == nullptr || height == nullptr || data == nullptr || *width == 0 || *height == 0) return 1;
        return addNeutral(*width, *height, data, clampType(type), mirror, name, persistent_face_id);
    });
}

int QuorinWrapper_add_neutral_face_unity_native(void* data, int width, int height, bool mirror, int orientation,
                                                const char* name, char* persistent_face_id) {
    return codeCall("add_neutral_face_unity_native", [&] {
        if (data == nullptr || !sizeOk(width, height)) return 1;
        // Kept as a named local so that any pixels it owns outlive the call below.
        Prepared p = prepare_native(data, width, height, mirror, orientation);
        // Size, pixels and mirroring are all taken from the prepared image and not from the
        // arguments, because preparing for the orientation may change them.
        return addNeutral(static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height), p.data,
                          QuorinImageType::RGBA, p.mirror, name, persistent_face_id);
    });
}

int QuorinWrapper_add_neutral_face_to_existing_identity(const char* persistent_face_id, const std::uint16_t* width,
                                                        const std::uint16_t* height, std::uint8_t* data, int type,
                                                        bool mirror, const char* name) {
    return codeCall("add_neutral_face_to_existing_identity", [&] {
        // The id is an input here and is required, whereas add_neutral_face returns a new one
        // through its optional buffer.
        if (persistent_face_id == nullptr || width == nullptr || height == nullptr || data == nullptr || *width == 0 ||
            *height == 0) {
            return 1;
        }
        return mSDKAPI->add_neutral_face_to_existing_identity(persistent_face_id, *width, *height, data,
                                                              clampType(type), mirror, name ? name : "");
    });
}

int QuorinWrapper_remove_neutral_face_with_persistent_face_id(const char* persistent_face_id) {
    return codeCall("remove_neutral_face_with_persistent_face_id", [&] {
        return persistent_face_id ? mSDKAPI->remove_neutral_face_with_persistent_face_id(persistent_face_id) : 1;
    });
}

int QuorinWrapper_remove_neutral_face_with_user_defined_name(const char* name) {
    return codeCall("remove_neutral_face_with_user_defined_name",
                    [&] { return name ? mSDKAPI->remove_neutral_face_with_user_defined_name(name) : 1; });
}

int QuorinWrapper_clear_neutral_faces(void) {
    return codeCall("clear_neutral_faces", [] { return mSDKAPI->clear_neutral_faces(); });
}

// ---- Emotion zones ----

int QuorinWrapper_add_emotion_zone(const char* label, float valence, float arousal, float valence_spread,
                                   float arousal_spread) {
    return codeCall("add_emotion_zone", [&] {
        return label ? mSDKAPI->add_emotion_zone(label, valence, arousal, valence_spread, arousal_spread) : 1;
    });
}

int QuorinWrapper_remove_emotion_zone(const char* label) {
    return codeCall("remove_emotion_zone", [&] { return label ? mSDKAPI->remove_emotion_zone(label) : 1; });
}

int QuorinWrapper_load_emotion_zones_config(const char* path) {
    return codeCall("load_emotion_zones_config", [&] { return path ? mSDKAPI->load_emotion_zones_config(path) : 1; });
}

int QuorinWrapper_get_emotion_zones_count(void) {
    return getterCall("get_emotion_zones_count", [] {
        std::vector<std::string> labels;
        mSDKAPI->get_emotion_zones(labels);
        return static_cast<int>(labels.size());
    });
}

int QuorinWrapper_get_emotion_zone_label(int index, char* label, int capacity) {
    // This uses codeCall although its name reads like a getter: 0 means the label was copied, 1 a
    // bad argument or index, 2 no facade.
    return codeCall("get_emotion_zone_label", [&] {
        if (label == nullptr || capacity < 1) return 1;
        std::vector<std::string> labels;
        mSDKAPI->get_emotion_zones(labels);
        if (index < 0 || static_cast<std::size_t>(index) >= labels.size()) return 1;
        // The test above guarantees a capacity of at least 1, which copyText relies on. A longer
        // label is cut without a sign in the return value.
        copyText(labels[static_cast<std::size_t>(index)], label, static_cast<std::size_t>(capacity));
        return 0;
    });
}

// ---- Frames and results file ----

int QuorinWrapper_run(void) {
    return codeCall("run", [] { return mSDKAPI->run(); });
}

void QuorinWrapper_reset(void) {
    voidCall("reset", [] { mSDKAPI->reset(); });
}

void QuorinWrapper_set_image(const std::uint16_t* width, const std::uint16_t* height, std::uint8_t* data, int type,
                             bool mirror) {
    voidCall("set_image", [&] {
        // Only null pointers are caught here. A size of 0 goes on to the facade, which is also
        // what clearImage sends for a refused image.
        if (width == nullptr || height == nullptr || data == nullptr) {
            clearImage("set_image", "null pointer");
            return;
        }
        mSDKAPI->set_image(*width, *height, data, clampType(type), mirror);
    });
}

int QuorinWrapper_set_audio(const std::uint8_t* data, const int* length_bytes, const int* sample_rate,
                            const int* channels, const int* bytes_per_sample) {
    return codeCall("set_audio", [&] {
        // Only the pointers are tested, since they are dereferenced here; the values behind them
        // go to the facade as given, and its code is returned.
        if (data == nullptr || length_bytes == nullptr || sample_rate == nullptr || channels == nullptr ||
            bytes_per_sample == nullptr) {
            return 1;
        }
        return mSDKAPI->set_audio(data, *length_bytes, *sample_rate, *channels, *bytes_per_sample);
    });
}

void QuorinWrapper_set_output_path(const char* path) {
    voidCall("set_output_path", [&] {
        if (path == nullptr) {
            KV_ERROR(kTag, "set_output_path: null path");
            return;
        }
        mSDKAPI->set_output_path(path);
    });
}

int QuorinWrapper_start_write(void) {
    return codeCall("start_write", [] { return mSDKAPI->start_write(tvk::defaultCSVColumns()); });
}

int QuorinWrapper_start_write_with_config(const QuorinWrapperCSVConfig* config) {
    return codeCall("start_write_with_config", [&] {
        // A null config is not an error: it selects the same default columns as
        // QuorinWrapper_start_write.
        if (config == nullptr) return mSDKAPI->start_write(tvk::defaultCSVColumns());
        tvk::KVCSVConfig columns;
        // The flags are copied as raw bytes. This is right only because the static assertions at
        // the top prove equal size and equal offsets for all seventeen fields.
        std::memcpy(static_cast<void*>(&columns), config, sizeof columns);
        return mSDKAPI->start_write(columns);
    });
}

void QuorinWrapper_stop_write(void) {
    voidCall("stop_write", [] { mSDKAPI->stop_write(); });
}

int QuorinWrapper_get_last_write_error(char* text, int capacity) {
    return codeCall("get_last_write_error", [&] {
        if (text == nullptr || capacity < 1) return 1;
        copyText(mSDKAPI->last_write_error(), text, static_cast<std::size_t>(capacity));
        return 0;
    });
}

// ---- Overlays ----

void QuorinWrapper_set_overlay_canvas_size(int width, int height) {
    voidCall("set_overlay_canvas_size", [&] {
        // Unlike sizeOk this lets 0 through, so a caller can pass 0 x 0 on to the facade.
        if (width < 0 || width > 65535 || height < 0 || height > 65535) {
            KV_ERROR(kTag, "set_overlay_canvas_size: %d x %d is outside 0..65535", width, height);
            return;
        }
        mSDKAPI->set_overlay_canvas_size(width, height);
    });
}

void QuorinWrapper_overlay(std::uint16_t* width, std::uint16_t* height, std::uint8_t** data, int type, bool mirror,
                           bool in_place) {
    voidCall("overlay", [&] {
        if (width == nullptr || height == nullptr || data == nullptr || *data == nullptr || *width == 0 ||
            *height == 0) {
            KV_ERROR(kTag, "overlay: null pointer or empty image");
            return;
        }
        const QuorinImageType kind = clampType(type);
        // In this form the facade draws straight into the caller's array; the caller's pointer and
        // size variables are not written and no buffer is recorded.
        if (in_place) {
            mSDKAPI->overlay(*width, *height, *data, kind, mirror);
            return;
        }
        // The facade may release the array it is handed: it gets one of this library's buffers,
        // never the caller's own.
        std::unique_ptr<std::uint8_t[]> buffer;
        // A pointer from an earlier overlay call is taken over without a copy, so a caller passing
        // its buffer back for each frame does not gather new ones. Claiming it also removes the
        // record, which HandBack makes anew.
        if (takeBuffer(*data)) {
            buffer.reset(*data);
        } else {
            // A foreign array is copied and stays the caller's property. As *data will point to
            // the new buffer afterwards, the caller must keep its own pointer to free it. A
            // tightly packed 640 x 480 BGR image takes 640 x 480 x 3 = 921600 bytes.
            const std::size_t bytes = tvk::texture::byte_count(*width, *height, channelsOf(kind));
            buffer.reset(new std::uint8_t[bytes]);
            std::memcpy(buffer.get(), *data, bytes);
        }
        // The facade works on these copies, so the caller's size changes only together with its
        // pointer, in HandBack.
        std::uint16_t w = *width;
        std::uint16_t h = *height;
        // Gives the buffer back from its destructor, so this also happens when the facade throws.
        // Otherwise an array taken over above would be freed during unwinding while the caller's
        // *data still pointed to it. It must be declared after buffer, w and h so that it is
        // destroyed before them.
        struct HandBack {
            // A reference, because the facade may put another array into the unique_ptr; the one
            // present at the end is handed over.
            std::unique_ptr<std::uint8_t[]>& buffer;
            std::uint16_t& w;
            std::uint16_t& h;
            std::uint16_t* width;
            std::uint16_t* height;
            std::uint8_t** data;
            ~HandBack() {
                if (!buffer) return;
                // Ownership leaves the unique_ptr here, or it would delete the array the caller is
                // about to receive.
                std::uint8_t* out = buffer.release();
                // Must not throw: this may run while an exception is already unwinding, where a
                // second one would end the process.
                registerBuffer(out);
                *data = out;
                *width = w;
                *height = h;
            }
        } handBack{buffer, w, h, width, height, data};
        mSDKAPI->overlay(w, h, buffer, kind, mirror);
    });
}

// ---- Per-face results ----

int QuorinWrapper_get_detections_count(void) {
    // Valid face indexes for the getters below run from 0 to this count minus 1, as long as the
    // facade's list does not change in between.
    return getterCall("get_detections_count", [] {
        std::vector<QuorinPredictions> records;
        mSDKAPI->get_predictions(records);
        return static_cast<int>(records.size());
    });
}

int QuorinWrapper_get_face_visibility(int face, bool* mouth, bool* nose, bool* left_eye, bool* right_eye) {
    return getterCall("get_face_visibility", [&] {
        // The getters share one order: test the pointers, fetch the record, test the group's valid
        // flag, then write. On 0 the outputs therefore keep their old content, except in
        // get_confusion and get_interaction_engagement.
        if (!mouth || !nose || !left_eye || !right_eye) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.visibility_valid) return 0;
        *mouth = p.visibility_mouth;
        *nose = p.visibility_nose;
        *left_eye = p.visibility_left_eye;
        *right_eye = p.visibility_right_eye;
        return 1;
    });
}

int QuorinWrapper_get_landmarks(int face, float* x, float* y, bool* visibility) {
    return getterCall("get_landmarks", [&] {
        if (!x || !y || !visibility) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.landmarks.valid) return 0;
        const auto& l = p.landmarks;
        // The shortest of the three arrays and the fixed limit decide, so neither the record nor
        // the caller's arrays are overrun. The caller provides QUORIN_WRAPPER_LANDMARKS entries in
        // each array; entries beyond n are not written.
        const std::size_t n =
            std::min({l.x.size(), l.y.size(), l.visibility.size(), static_cast<std::size_t>(QUORIN_WRAPPER_LANDMARKS)});
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = l.x[i];
            y[i] = l.y[i];
            // std::vector<bool> packs its elements and has no bool array to copy from, so
            // visibility has to be read one by one.
            visibility[i] = l.visibility[i];
        }
        return 1;
    });
}

int QuorinWrapper_get_aus_with_capacity(int face, float* values, int capacity, int* count, float* confidence) {
    return getterCall("get_aus", [&] {
        // A null array is accepted together with capacity 0, which lets a caller ask for the count
        // alone; confidence is still required.
        if ((values == nullptr && capacity > 0) || capacity < 0 || confidence == nullptr) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.action_units.valid) return 0;
        const auto& v = p.action_units.values;
        const std::size_t n = std::min(v.size(), static_cast<std::size_t>(capacity));
        std::copy_n(v.begin(), n, values);
        // Reports how many values exist, not how many were copied. With 15 values and capacity 10,
        // ten are copied and count is 15, so the caller sees that its array was too short.
        if (count) *count = static_cast<int>(v.size());
        *confidence = p.action_units.confidence;
        return 1;
    });
}

int QuorinWrapper_get_aus(int face, float* values, float* confidence) {
    // Without a capacity argument, the caller's array must hold QUORIN_WRAPPER_ACTION_UNITS
    // floats. The missing count means a different number of values is not reported.
    return QuorinWrapper_get_aus_with_capacity(face, values, QUORIN_WRAPPER_ACTION_UNITS, nullptr, confidence);
}

int QuorinWrapper_get_affect(int face, float* valence, float* arousal, float* dominance) {
    return getterCall("get_affect", [&] {
        if (!valence || !arousal || !dominance) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.affect_valid) return 0;
        *valence = p.valence;
        *arousal = p.arousal;
        *dominance = p.dominance;
        return 1;
    });
}

int QuorinWrapper_get_gaze(int face, float* angles, float* vectors, bool* left_occluded, bool* right_occluded) {
    return getterCall("get_gaze", [&] {
        if (!angles || !vectors || !left_occluded || !right_occluded) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.gaze_valid) return 0;
        // The order is part of the interface: angles needs 4 floats, the yaw and pitch pair and
        // then the mean pair; vectors needs 6, x, y, z and then the mean x, y, z.
        angles[0] = p.gaze_angle_yaw;
        angles[1] = p.gaze_angle_pitch;
        angles[2] = p.gaze_angle_mean_yaw;
        angles[3] = p.gaze_angle_mean_pitch;
        vectors[0] = p.gaze_vector_x;
        vectors[1] = p.gaze_vector_y;
        vectors[2] = p.gaze_vector_z;
        vectors[3] = p.gaze_vector_mean_x;
        vectors[4] = p.gaze_vector_mean_y;
        vectors[5] = p.gaze_vector_mean_z;
        *left_occluded = p.gaze_left_eye_occluded;
        *right_occluded = p.gaze_right_eye_occluded;
        return 1;
    });
}

int QuorinWrapper_get_head_angles(int face, float* yaw, float* pitch, float* roll) {
    return getterCall("get_head_angles", [&] {
        if (!yaw || !pitch || !roll) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.head_angles_valid) return 0;
        *yaw = p.head_yaw;
        *pitch = p.head_pitch;
        *roll = p.head_roll;
        return 1;
    });
}

int QuorinWrapper_get_head_position(int face, float* x, float* y, float* z) {
    return getterCall("get_head_position", [&] {
        if (!x || !y || !z) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.head_position_valid) return 0;
        *x = p.head_x;
        *y = p.head_y;
        *z = p.head_z;
        return 1;
    });
}

int QuorinWrapper_get_face_id(int face, int* current, int* count, char* name, char* persistent_face_id) {
    return getterCall("get_face_id", [&] {
        // Only the two numbers are required; name and persistent_face_id may be null when the
        // caller does not want them.
        if (!current || !count) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.face_id.valid) return 0;
        *current = p.face_id.current;
        *count = p.face_id.count;
        // copyText zero-fills up to the given size, so each buffer must have the full fixed
        // length, even if the text is short.
        if (name) copyText(p.face_id.name, name, QUORIN_WRAPPER_NAME_BYTES);
        if (persistent_face_id)
            copyText(p.face_id.persistent_face_id, persistent_face_id, QUORIN_WRAPPER_FACE_ID_BYTES);
        return 1;
    });
}

int QuorinWrapper_get_face_detection(int face, int* x, int* y, int* width, int* height) {
    return getterCall("get_face_detection", [&] {
        if (!x || !y || !width || !height) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.detection_valid) return 0;
        *x = p.detection_x;
        *y = p.detection_y;
        *width = p.detection_width;
        *height = p.detection_height;
        return 1;
    });
}

int QuorinWrapper_get_image_quality(int face, bool* acceptable, bool* blurry, bool* too_dark, bool* too_bright,
                                    bool* nir) {
    return getterCall("get_image_quality", [&] {
        // The parameters start with acceptable while the record starts with blurry. All are bool,
        // so the compiler would not notice two of them being swapped.
        if (!acceptable || !blurry || !too_dark || !too_bright || !nir) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.image_quality_valid) return 0;
        *acceptable = p.image_quality_acceptable;
        *blurry = p.image_quality_blurry;
        *too_dark = p.image_quality_too_dark;
        *too_bright = p.image_quality_too_bright;
        *nir = p.image_quality_nir;
        return 1;
    });
}

int QuorinWrapper_get_vvad(int face, bool* talking, float* confidence) {
    return getterCall("get_vvad", [&] {
        if (!talking || !confidence) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.vvad_valid) return 0;
        *talking = p.vvad_state;
        *confidence = p.vvad_confidence;
        return 1;
    });
}

int QuorinWrapper_get_attention(int face, char* object, int capacity, bool* looking_ahead) {
    return getterCall("get_attention", [&] {
        // capacity must leave room for the terminator; a longer object name is cut to capacity - 1
        // bytes.
        if (!object || capacity < 1 || !looking_ahead) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.attention_valid) return 0;
        copyText(p.attention_looked_object, object, static_cast<std::size_t>(capacity));
        *looking_ahead = p.attention_looking_ahead;
        return 1;
    });
}

int QuorinWrapper_get_emotion_zones_with_capacity(int face, float* probabilities, int capacity, int* count,
                                                  float* confidence) {
    return getterCall("get_emotion_zones", [&] {
        if ((probabilities == nullptr && capacity > 0) || capacity < 0 || confidence == nullptr) return 0;
        QuorinPredictions p;
        if (!fetch(face, p) || !p.emotion_zones.valid) return 0;
        const auto& v = p.emotion_zones.probabilities;
        const std::size_t n = std::min(v.size(), static_cast<std::size_t>(capacity));
        std::copy_n(v.begin(), n, probabilities);
        // As with the action units, this is the full number of probabilities, which may exceed
        // what was copied.
        if (count) *count = static_cast<int>(v.size());
        *confidence = p.emotion_zones.confidence;
        return 1;
    });
}

int QuorinWrapper_get_emotion_zones(int face, float* probabilities, float* confidence) {
    // One value per zone label in force: the caller sizes its array with get_emotion_zones_count.
    const int labels = QuorinWrapper_get_emotion_zones_count();
    // The label count and the record are fetched separately. If they differ, the smaller number
    // limits the copy, so the caller's array is not overrun. Without a facade, both calls answer
    // 0.
    return QuorinWrapper_get_emotion_zones_with_capacity(face, probabilities, labels, nullptr, confidence);
}

int QuorinWrapper_get_confusion(int face, float* score) {
    return getterCall("get_confusion", [&] {
        if (!score) return 0;
        QuorinPredictions p;
        // The valid flag is left out of this test on purpose of the return below: the score is
        // written for any existing face, and 0 with a changed score means the group is not valid.
        if (!fetch(face, p)) return 0;
        *score = p.confusion_score;
        return p.confusion_valid ? 1 : 0;
    });
}

int QuorinWrapper_get_interaction_engagement(int face, bool* intention, float* score) {
    return getterCall("get_interaction_engagement", [&] {
        if (!intention || !score) return 0;
        QuorinPredictions p;
        // Works like get_confusion: both outputs are written for an existing face, and the return
        // value alone says whether they count.
        if (!fetch(face, p)) return 0;
        *intention = p.engagement_intention;
        *score = p.engagement_score;
        return p.engagement_valid ? 1 : 0;
    });
}

// ---- Texture layouts ----

void QuorinWrapper_set_image_unity_native(void* data, int width, int height, bool mirror, int orientation) {
    voidCall("set_image_unity_native", [&] {
        // A refused texture also replaces the current frame by an empty one, so the next run does
        // not work on an older picture as if it were new.
        if (data == nullptr || !sizeOk(width, height)) return clearImage("set_image_unity_native", "null or bad size");
        Prepared p = prepare_native(data, width, height, mirror, orientation);
        setImage(p.width, p.height, p.data, QuorinImageType::RGBA, p.mirror);
    });
}

void QuorinWrapper_set_image_unity(void* data, int width, int height, bool mirror, int orientation) {
    voidCall("set_image_unity", [&] {
        if (data == nullptr || !sizeOk(width, height)) return clearImage("set_image_unity", "null or bad size");
        // The prepared pixels are handed on as RGB here, whereas the native form above uses RGBA;
        // the type passed must match what the helper produced.
        Prepared p = prepare_unity(data, width, height, mirror, orientation);
        setImage(p.width, p.height, p.data, QuorinImageType::RGB, p.mirror);
    });
}

void QuorinWrapper_set_image_unity_alternative(void** data, int width, int height, bool mirror) {
    voidCall("set_image_unity_alternative", [&] {
        if (data == nullptr || *data == nullptr || !sizeOk(width, height)) {
            return clearImage("set_image_unity_alternative", "null or bad size");
        }
        // The rows are turned over in a temporary image, so the caller's texture stays as it was.
        // The temporary lasts only until the end of this lambda.
        std::vector<std::uint8_t> upright(tvk::texture::byte_count(width, height, kRGBA));
        tvk::texture::flipped_vertical(static_cast<const std::uint8_t*>(*data), width, height, kRGBA, upright.data());
        setImage(width, height, upright.data(), QuorinImageType::RGBA, mirror);
    });
}

void QuorinWrapper_overlay_unity_native(void* data, int width, int height, bool mirror, int orientation) {
    voidCall("overlay_unity_native", [&] {
        // A refused overlay leaves the current frame alone, unlike a refused set_image call.
        if (data == nullptr || !sizeOk(width, height)) return;
        Prepared p = prepare_native(data, width, height, mirror, orientation);
        auto* caller = static_cast<std::uint8_t*>(data);
        // Drawing happens in the caller's own array, so a turned picture has to be copied there
        // first; otherwise the turned width and height used below would not fit the pixels. The
        // array must have room for all of p.owned.
        if (p.turned) std::memcpy(caller, p.owned.data(), p.owned.size());
        mSDKAPI->overlay(static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height), caller,
                         QuorinImageType::RGBA, p.mirror);
        // Runs after drawing, so that picture and overlay are flipped together, and uses the
        // prepared size because that is how the array is now laid out.
        tvk::texture::flip_both(caller, p.width, p.height, kRGBA);
    });
}

void QuorinWrapper_overlay_unity(void* data, int width, int height, bool mirror, int orientation) {
    voidCall("overlay_unity", [&] {
        if (data == nullptr || !sizeOk(width, height)) return;
        Prepared p = prepare_unity(data, width, height, mirror, orientation);
        mSDKAPI->overlay(static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height), p.data,
                         QuorinImageType::RGB, p.mirror);
    });
}

void QuorinWrapper_overlay_unity_alternative(void** data, int width, int height, bool mirror) {
    voidCall("overlay_unity_alternative", [&] {
        if (data == nullptr || *data == nullptr || !sizeOk(width, height)) return;
        auto* pixels = static_cast<std::uint8_t*>(*data);
        // Flipped in the caller's array before drawing, so that the overlay is drawn on the turned
        // rows. There is no second flip, so the caller gets the array back in this new row order.
        tvk::texture::flip_vertical(pixels, width, height, kRGBA);
        mSDKAPI->overlay(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), pixels,
                         QuorinImageType::RGBA, mirror);
    });
}

}  // extern "C"
