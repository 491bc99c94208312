/*
 * Passes the public calls on to one owned engine and turns what it throws into a log line and a
 * failure code. A caller's image is checked, then viewed in place as a matrix. Input images are
 * copied to BGR, mirrored if asked, before the engine gets them, so the caller may reuse the
 * buffer after the call. Overlays go the other way: the engine draws on the caller's pixels or on
 * a BGR conversion, which is then written back in the caller's layout and orientation.
 */
#include "api/QuorinAPI.h"

#include <cstring>
#include <functional>
#include <type_traits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/SDK.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {
namespace {

constexpr const char* kTag = "KV.QuorinAPI";

// Samples are 8 bits wide, so this is also the channel count that wrap uses. A number cast to the
// enum that matches no layout gives 0, which usable takes as the sign of an unknown type.
int bytesPerPixel(QuorinImageType type) {
    switch (type) {
        case QuorinImageType::BGR:
        case QuorinImageType::RGB: return 3;
        case QuorinImageType::BGRA:
        case QuorinImageType::RGBA: return 4;
        case QuorinImageType::GRAY: return 1;
    }
    return 0;
}

// Checks a caller's image and says what is wrong with it.
bool usable(const char* call, std::uint16_t width, std::uint16_t height, const std::uint8_t* data,
            QuorinImageType type) {
    // The first problem found is the one logged. Passing these checks does not prove the buffer is
    // long enough: its length is not given, so the caller must supply width x height x bytes per
    // pixel.
    if (bytesPerPixel(type) == 0) {
        KV_ERROR(kTag, "%s: unknown image type %d (expected 1001 BGR, 1002 RGB, 1003 BGRA, 1004 RGBA or 1005 GRAY)",
                 call, static_cast<int>(type));
        return false;
    }
    if (data == nullptr) {
        KV_ERROR(kTag, "%s: no image data (null pointer)", call);
        return false;
    }
    if (width == 0 || height == 0) {
        KV_ERROR(kTag, "%s: empty image (%u x %u)", call, unsigned(width), unsigned(height));
        return false;
    }
    return true;
}

// The caller's pixels, without copying.
cv::Mat wrap(std::uint16_t width, std::uint16_t height, std::uint8_t* data, QuorinImageType type) {
    // OpenCV takes rows before columns, hence height first. No row stride is given, so rows must
    // be packed without padding: a 640 x 480 BGR image has 1920 bytes per row and 921600 in all.
    // The matrix does not own the memory and must not outlive it.
    return cv::Mat(height, width, CV_8UC(bytesPerPixel(type)), data);
}

// The caller's image as BGR: the caller's own pixels for BGR, new pixels otherwise.
cv::Mat asBgr(const cv::Mat& image, QuorinImageType type) {
    cv::Mat bgr;
    switch (type) {
        // The returned matrix shares the caller's pixels, so drawing on it or flipping it in place
        // changes the caller's buffer. The other cases leave that buffer alone.
        case QuorinImageType::BGR: return image;
        case QuorinImageType::RGB: cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR); break;
        case QuorinImageType::BGRA: cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR); break;
        case QuorinImageType::RGBA: cv::cvtColor(image, bgr, cv::COLOR_RGBA2BGR); break;
        case QuorinImageType::GRAY: cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR); break;
    }
    return bgr;
}

// Writes a BGR image into dst in the caller's layout (dst has the caller's size and type).
void fromBgr(const cv::Mat& bgr, cv::Mat& dst, QuorinImageType type) {
    // OpenCV writes into dst's existing memory only if size and type already match. Otherwise it
    // allocates new memory, and a dst that wraps a caller's buffer would leave that buffer
    // unchanged.
    switch (type) {
        case QuorinImageType::BGR: bgr.copyTo(dst); break;
        case QuorinImageType::RGB: cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGB); break;
        // The conversion sets alpha to 255, so the caller's alpha values are not kept; the same
        // holds for RGBA.
        case QuorinImageType::BGRA: cv::cvtColor(bgr, dst, cv::COLOR_BGR2BGRA); break;
        case QuorinImageType::RGBA: cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGBA); break;
        case QuorinImageType::GRAY: cv::cvtColor(bgr, dst, cv::COLOR_BGR2GRAY); break;
    }
}

// The engine's own BGR copy of a caller's image, mirrored when asked; empty when the
// image cannot be read.
// A buffer of the image's size to copy it into: from the engine (a recycled frame) when there is one.
using FrameBuffer = std::function<cv::Mat(int rows, int cols)>;

// A refused image is logged and comes back as an empty matrix, which callers must expect. The
// supplier is asked for memory only after the checks pass; without one, OpenCV allocates the copy.
cv::Mat engineCopy(const char* call, std::uint16_t width, std::uint16_t height, std::uint8_t* data,
                   QuorinImageType type, bool mirror, const FrameBuffer& buffer = nullptr) {
    if (!usable(call, width, height, data, type)) return cv::Mat();
    const cv::Mat image = wrap(width, height, data, type);
    cv::Mat copy = buffer ? buffer(image.rows, image.cols) : cv::Mat();
    if (type == QuorinImageType::BGR) {
        if (mirror) {
            // Flip code 1 swaps left and right. Reading from the caller's image and writing to the
            // copy mirrors and copies in one pass.
            cv::flip(image, copy, 1);
        } else {
            image.copyTo(copy);
        }
    } else {
        switch (type) {
            case QuorinImageType::RGB: cv::cvtColor(image, copy, cv::COLOR_RGB2BGR); break;
            case QuorinImageType::BGRA: cv::cvtColor(image, copy, cv::COLOR_BGRA2BGR); break;
            case QuorinImageType::RGBA: cv::cvtColor(image, copy, cv::COLOR_RGBA2BGR); break;
            case QuorinImageType::GRAY: cv::cvtColor(image, copy, cv::COLOR_GRAY2BGR); break;
            // BGR was dealt with above; the case is there so that the switch names each layout.
            case QuorinImageType::BGR: break;
        }
        // The conversion has already filled the copy, so it is mirrored in place and the caller's
        // pixels stay as they were.
        if (mirror) cv::flip(copy, copy, 1);
    }
    return copy;
}

// Nothing thrown inside the library reaches the caller: the facade logs it and answers with the
// call's failure code (or, for calls without a result, simply returns).
void logThrown(const char* call) {
    // Rethrows the exception being handled to find out its type, so this may be called only from
    // inside a catch block; elsewhere the bare throw would end the process.
    try {
        throw;
    } catch (const std::exception& e) {
        KV_ERROR(kTag, "%s: %s", call, e.what());
    } catch (...) {
        KV_ERROR(kTag, "%s: unknown exception", call);
    }
}

// The body's result, or `failure` when it throws.
template <class F, class R = std::invoke_result_t<F&>>
R guarded(const char* call, std::type_identity_t<R> failure, F&& body) {
    // The result type comes from the body alone. The failure value takes no part in the deduction
    // and is converted to that type, so KV_FAILURE or an empty string can be passed without a
    // template argument.
    try {
        return body();
    } catch (...) {
        // Logging can throw too, for instance when memory runs out. That second exception is
        // dropped so that the failure value is still returned.
        try {
            logThrown(call);
        } catch (...) {
        }
        return failure;
    }
}

// The form for bodies without a result, chosen by its having no failure argument. Its callers
// learn of an exception only from the log.
template <class F>
void guarded(const char* call, F&& body) {
    try {
        body();
    } catch (...) {
        try {
            logThrown(call);
        } catch (...) {
        }
    }
}

}  // namespace

QuorinAPI::QuorinAPI() : sdk(std::make_unique<SDK>()) {}

// Defined here because the header only declares SDK, and deleting it through the unique_ptr needs
// the complete type.
QuorinAPI::~QuorinAPI() = default;

// Gives "3.2.0" without using the engine, so it can be called before init.
std::string QuorinAPI::version() { return std::to_string(3) + "." + std::to_string(2) + "." + std::to_string(0); }

// Has its own handlers because the exception's text must be kept for last_init_error as well as
// logged. A code returned by the engine passes through unchanged.
int QuorinAPI::init() {
    std::string what = "unknown exception";
    try {
        return sdk->init();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // Guarded in turn, so a failure while logging or storing the text still ends in KV_FAILURE. A
    // thrown "bad file" is stored as "Initialisation failed: bad file".
    guarded("init", [&] {
        KV_ERROR(kTag, "init: %s", what.c_str());
        sdk->set_init_error("Initialisation failed: " + what);
    });
    return KV_FAILURE;
}

std::string QuorinAPI::last_init_error() const {
    return guarded("last_init_error", std::string(), [&] { return sdk->last_init_error(); });
}

void QuorinAPI::set_log_level(const int& level) {
    // A level of 5 leaves the current one in force, while 4 is passed on. The call goes to the
    // logger and not to the engine, so it works before init.
    if (level <= 4) KVLogAPI::SetLogLevel(static_cast<KVLogLevel>(level));
}

void QuorinAPI::set_image(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                          QuorinImageType type, bool mirror) {
    guarded("set_image", [&] {
        // An image that cannot be read still replaces the last one, so that run never
        // analyses a stale frame. The copy goes into a recycled frame of the engine's and is the
        // engine's alone from here on.
        SDK& engine = *sdk;
        // The supplier asks the engine for a frame of three 8-bit channels, the type the BGR copy
        // needs; with a matching size and type OpenCV fills that memory instead of allocating.
        cv::Mat copy = engineCopy("set_image", width, height, data, type, mirror,
                                  [&engine](int rows, int cols) { return engine.frameBuffer(rows, cols, CV_8UC3); });
        // Moved, so this call keeps no reference to the pixels it hands over.
        engine.set_owned_image(std::move(copy));
    });
}

int QuorinAPI::set_audio(const std::uint8_t* data, const int& length_bytes, const int& sample_rate, const int& channels,
                         const int& bytes_per_sample) {
    // The engine's own code is returned as it is; KV_FAILURE is added only for an exception.
    return guarded("set_audio", KV_FAILURE,
                   [&] { return sdk->set_audio(data, length_bytes, sample_rate, channels, bytes_per_sample); });
}

int QuorinAPI::run() {
    return guarded("run", KV_FAILURE, [&] { return sdk->run(); });
}

void QuorinAPI::get_predictions(std::vector<QuorinPredictions>& out) {
    // After an exception, out holds whatever the engine had appended by then, and only the log
    // shows that the list may be incomplete.
    guarded("get_predictions", [&] { sdk->get_predictions(out); });
}

void QuorinAPI::reset() {
    guarded("reset", [&] { sdk->reset(); });
}

void QuorinAPI::set_video_fps(const float& fps) {
    guarded("set_video_fps", [&] { sdk->set_video_fps(fps); });
}

void QuorinAPI::set_min_process_time(const float& ms) {
    guarded("set_min_process_time", [&] { sdk->set_min_process_time(ms); });
}

int QuorinAPI::set_max_faces_to_track(const int& n) {
    return guarded("set_max_faces_to_track", KV_FAILURE, [&] { return sdk->set_max_faces_to_track(n); });
}

void QuorinAPI::set_min_face_diagonal(const std::uint16_t& pixels) {
    guarded("set_min_face_diagonal", [&] { sdk->set_min_face_diagonal(pixels); });
}

void QuorinAPI::set_inference_increment_enabled(const bool& enabled) {
    guarded("set_inference_increment_enabled", [&] { sdk->set_inference_increment_enabled(enabled); });
}

void QuorinAPI::set_look_ahead_angles(float first, float second) {
    guarded("set_look_ahead_angles", [&] { sdk->set_look_ahead_angles(first, second); });
}

void QuorinAPI::set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5) {
    // Six floats in a row: swapping two would still compile, so their order must follow the
    // engine's. The same care applies to the other calls that pass several floats.
    guarded("set_camera_transform", [&] { sdk->set_camera_transform(t0, t1, t2, t3, t4, t5); });
}

void QuorinAPI::set_neutral_mood(float valence, float arousal) {
    guarded("set_neutral_mood", [&] { sdk->set_neutral_mood(valence, arousal); });
}

void QuorinAPI::retrieve_mood(float& mood, bool& valid) {
    // There is no result code, and after an exception both variables stay as the engine left them.
    // A caller that sets valid to false beforehand can tell that no mood was delivered.
    guarded("retrieve_mood", [&] { sdk->retrieve_mood(mood, valid); });
}

int QuorinAPI::load_object_mappings(const std::string& path) {
    return guarded("load_object_mappings", KV_FAILURE, [&] { return sdk->load_object_mappings(path); });
}

int QuorinAPI::load_camera_calibration(const std::string& path) {
    return guarded("load_camera_calibration", KV_FAILURE, [&] { return sdk->load_camera_calibration(path); });
}

void QuorinAPI::set_predictions_postprocessing_enabled(const bool& enabled) {
    // The switch travels as a percentile target: true sends -1 and false sends 0, so a change to
    // how the engine reads either value changes this call too.
    guarded("set_predictions_postprocessing_enabled", [&] { sdk->set_percentile_target(enabled ? -1.0f : 0.0f); });
}

int QuorinAPI::add_neutral_face(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                                QuorinImageType type, bool mirror, const std::string& name,
                                std::string& persistent_face_id) {
    // The return type is spelled out because the lambda has two return statements, whose types
    // would otherwise have to be identical.
    return guarded("add_neutral_face", KV_FAILURE, [&]() -> int {
        // No frame supplier is passed, so the copy gets memory of its own and takes none of the
        // engine's recycled frames.
        cv::Mat copy = engineCopy("add_neutral_face", width, height, data, type, mirror);
        // The reason was logged when the image was refused. The engine is not called, so
        // persistent_face_id keeps the caller's value.
        if (copy.empty()) return KV_FAILURE;
        return sdk->add_neutral_face(copy, name, persistent_face_id);
    });
}

int QuorinAPI::add_neutral_face_to_existing_identity(const std::string& persistent_face_id, const std::uint16_t& width,
                                                     const std::uint16_t& height, std::uint8_t* data,
                                                     QuorinImageType type, bool mirror, const std::string& name) {
    return guarded("add_neutral_face_to_existing_identity", KV_FAILURE, [&]() -> int {
        cv::Mat copy = engineCopy("add_neutral_face_to_existing_identity", width, height, data, type, mirror);
        // Without this check a refused image would reach the engine as an empty matrix for an
        // identity that already exists.
        if (copy.empty()) return KV_FAILURE;
        return sdk->add_neutral_face_to_existing_identity(persistent_face_id, copy, name);
    });
}

int QuorinAPI::remove_neutral_face_with_persistent_face_id(const std::string& persistent_face_id) {
    return guarded("remove_neutral_face_with_persistent_face_id", KV_FAILURE,
                   [&] { return sdk->remove_neutral_face_with_persistent_face_id(persistent_face_id); });
}

int QuorinAPI::remove_neutral_face_with_user_defined_name(const std::string& name) {
    return guarded("remove_neutral_face_with_user_defined_name", KV_FAILURE,
                   [&] { return sdk->remove_neutral_face_with_user_defined_name(name); });
}

int QuorinAPI::clear_neutral_faces() {
    return guarded("clear_neutral_faces", KV_FAILURE, [&] { return sdk->clear_neutral_faces(); });
}

std::vector<std::pair<std::string, std::string>> QuorinAPI::get_neutral_faces() {
    // An empty list means either that the engine returned none or that the call threw; the log
    // tells the two apart.
    return guarded("get_neutral_faces", std::vector<std::pair<std::string, std::string>>(),
                   [&] { return sdk->get_neutral_faces(); });
}

void QuorinAPI::set_neutral_data_directory(const std::string& directory) {
    guarded("set_neutral_data_directory", [&] { sdk->set_neutral_data_directory(directory); });
}

int QuorinAPI::start_write(const KVCSVConfig& config) {
    return guarded("start_write", KV_FAILURE, [&] { return sdk->start_write(config); });
}

void QuorinAPI::stop_write() {
    guarded("stop_write", [&] { sdk->stop_write(); });
}

std::string QuorinAPI::last_write_error() const {
    // As an exception here also gives an empty string, the log is the place to confirm that the
    // text was really read.
    return guarded("last_write_error", std::string(), [&] { return sdk->write_error(); });
}

void QuorinAPI::set_output_path(const std::string& path) {
    guarded("set_output_path", [&] { sdk->set_output_path(path); });
}

int QuorinAPI::load_emotion_zones_config(const std::string& path) {
    return guarded("load_emotion_zones_config", KV_FAILURE, [&] { return sdk->load_emotion_zones_config(path); });
}

void QuorinAPI::get_emotion_zones(std::vector<std::string>& labels) {
    guarded("get_emotion_zones", [&] { sdk->get_emotion_zones(labels); });
}

int QuorinAPI::add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                                float arousal_spread) {
    return guarded("add_emotion_zone", KV_FAILURE,
                   [&] { return sdk->add_emotion_zone(label, valence, arousal, valence_spread, arousal_spread); });
}

int QuorinAPI::remove_emotion_zone(const std::string& label) {
    return guarded("remove_emotion_zone", KV_FAILURE, [&] { return sdk->remove_emotion_zone(label); });
}

void QuorinAPI::set_overlay_canvas_size(int width, int height) {
    guarded("set_overlay_canvas_size", [&] { sdk->set_overlay_canvas_size(width, height); });
}

void QuorinAPI::overlay(std::uint16_t width, std::uint16_t height, std::uint8_t* data, QuorinImageType type,
                        bool mirror) {
    guarded("overlay", [&] {
        if (!usable("overlay", width, height, data, type)) return;
        cv::Mat caller = wrap(width, height, data, type);
        // For BGR the drawing goes straight into the caller's buffer.
        cv::Mat working = asBgr(caller, type);
        // Drawing happens in the mirrored view, matching a frame that was set with mirror. In a
        // 640-pixel row, column 10 moves to 629, is drawn on there and returns to 10 at the last
        // flip. For BGR this flip already changes the caller's buffer.
        if (mirror) cv::flip(working, working, 1);
        // This form passes false and the one below passes true: a plain pointer cannot be
        // exchanged for a buffer of another size.
        sdk->overlay(working, false);
        // BGR needs no writing back, as the drawing is already in place. With unequal sizes the
        // conversion would allocate new memory for the wrapper and never reach the caller's
        // buffer.
        if (type != QuorinImageType::BGR && working.size() == caller.size()) fromBgr(working, caller, type);
        if (mirror) cv::flip(caller, caller, 1);
    });
}

void QuorinAPI::overlay(std::uint16_t& width, std::uint16_t& height, std::unique_ptr<std::uint8_t[]>& data,
                        QuorinImageType type, bool mirror) {
    guarded("overlay", [&] {
        if (!usable("overlay", width, height, data.get(), type)) return;
        const cv::Mat caller = wrap(width, height, data.get(), type);
        cv::Mat working = asBgr(caller, type);
        if (mirror) cv::flip(working, working, 1);
        sdk->overlay(working, true);

        // Width and height are returned in 16 bits: 70000 columns would wrap to 4464. Returning
        // here leaves the caller's pointer and both sizes as they were.
        if (working.empty() || working.cols > 65535 || working.rows > 65535) {
            KV_ERROR(kTag, "overlay: the drawn image (%d x %d) cannot be described to the caller", working.cols,
                     working.rows);
            return;
        }
        // Equal addresses mean the engine drew on the caller's own BGR pixels, so there is nothing
        // to move. Other layouts were converted into separate memory and take this branch.
        if (working.data != data.get()) {
            // The drawing lives elsewhere: the caller gets a new buffer of the drawn size,
            // with room for four bytes per pixel.
            const size_t pixels = size_t(working.cols) * size_t(working.rows);
            // Four bytes suit the widest layout. A 1920 x 1080 canvas gets 8294400 bytes, of which
            // BGR fills the first 6220800; the rest stays uninitialised.
            std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[pixels * 4]);
            cv::Mat drawn(working.rows, working.cols, CV_8UC3, fresh.get());
            if (type == QuorinImageType::BGR) {
                working.copyTo(drawn);
            } else {
                // A view of the new buffer in the caller's layout, with the drawn size, so the
                // conversion writes straight into it.
                cv::Mat out(working.rows, working.cols, CV_8UC(bytesPerPixel(type)), fresh.get());
                fromBgr(working, out, type);
            }
            // This frees the old buffer, so whatever still views it, such as caller, must not be
            // used from here on. The sizes follow at once because pointer, width and height have
            // to describe the same image.
            data = std::move(fresh);
            width = static_cast<std::uint16_t>(working.cols);
            height = static_cast<std::uint16_t>(working.rows);
        }
        if (mirror) {
            // Wrapped again because the buffer and its size may have changed. The flip brings the
            // result back to the caller's orientation across the new width.
            cv::Mat result = wrap(width, height, data.get(), type);
            cv::flip(result, result, 1);
        }
    });
}

}  // namespace tvk
