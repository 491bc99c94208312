/*
 * Turns per-frame face data into a CSV file with one row per face, and rewrites that file when
 * writing stops. A caller sets path and configuration, then calls start_write, write_header,
 * write_data per frame and stop_write, in that order. write_header turns the configuration into a
 * list of columns, each pairing header text with a function that appends the matching cells, and
 * write_data runs that list for each face. While rows go out, write_data also notes the latest
 * identity per detection index; postProcess reads the closed file back and puts those identities
 * into the rows already written. The first failure along the way is kept for write_error.
 */
#include "output/CSVWriterMultiFace2.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <locale>
#include <string_view>
#include <system_error>

#include "output/CSVText.h"
#include "runtime/KVLog.h"
#include "runtime/KVPlatformFiles.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

namespace {

using csv::append_bool;
using csv::append_cell_text;
using csv::append_float;
using csv::append_int;
using csv::append_text;
using csv::append_uint;

// Puts commas between the values but none before or after them, so a caller that adds cells on
// either side writes its own comma, as the groups below do with "1,".
void append_floats(std::string& out, std::initializer_list<float> values) {
    bool first = true;
    for (float v : values) {
        if (!first) out += ',';
        first = false;
        append_float(out, v);
    }
}

void append_bools(std::string& out, std::initializer_list<bool> values) {
    bool first = true;
    for (bool v : values) {
        if (!first) out += ',';
        first = false;
        append_bool(out, v);
    }
}

// The values of one group, or its fixed text when the group is not valid.
template <typename Write>
void group(std::string& out, bool valid, const char* invalid_text, Write&& write) {
    // The fixed text must hold as many cells as the group has header names, for example "0,0,0,0"
    // for four names. One cell more or less would shift the later cells of that row under the
    // wrong headers.
    if (valid) {
        write();
    } else {
        out += invalid_text;
    }
}

// An index past the end gives 0, so a vector shorter than its column list still fills its cells
// and the row keeps its width.
float value_at(const std::vector<float>& values, size_t i) { return i < values.size() ? values[i] : 0.0f; }

// The rewrite's temporary file beside the results file: its name with ".tmp" added, shortened
// where that would pass the longest file name the system allows (a results file may already
// use nearly all of it).
std::string rewrite_path(const std::string& path) {
    constexpr size_t kMaxName = 255;
    constexpr std::string_view kSuffix = ".tmp";
    const size_t slash = path.rfind('/');
    // Without a slash the whole path is the name, and the temporary file lands in the current
    // directory just as the results file does.
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(name_start);
    // Sizes are in bytes. A name of 253 bytes would reach 257 with the suffix, so it is cut to 251
    // and ends at 255 again, or a little less after the trimming below.
    if (name.size() + kSuffix.size() > kMaxName) {
        name.resize(kMaxName - kSuffix.size());
        // Never end inside a UTF-8 sequence.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
        // With the continuation bytes gone, a last byte with its high bit set is the lead byte of
        // the character just cut, so it goes too. A character that happened to end exactly at the
        // cut is also dropped, which merely shortens the name.
        if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80) != 0) name.pop_back();
    }
    // Keeping the directory part puts both files in one directory, which lets postProcess swap
    // them with a plain rename instead of a copy.
    return path.substr(0, name_start) + name + std::string(kSuffix);
}

// The system's reason for the failure that just happened ("" when it left none).
std::string system_reason() {
    // errno is copied first because the string building that follows may change it. Callers
    // likewise take the reason before they close, remove or log anything.
    const int err = errno;
    return err != 0 ? std::string(": ") + std::strerror(err) : std::string();
}

}  // namespace

// A new stream starts with the program's global locale; the classic one replaces it so that the
// output does not depend on that setting. The default columns apply until set_config is called.
CSVWriterMultiFace2::CSVWriterMultiFace2() : config_(defaultCSVColumns()) { file_.imbue(std::locale::classic()); }

CSVWriterMultiFace2::~CSVWriterMultiFace2() {
    if (file_.is_open()) file_.close();
}

// Set the path before start_write and leave it until stop_write has returned: postProcess and the
// error texts use this string, not the file that is actually open.
void CSVWriterMultiFace2::set_output_path(const std::string& path) { output_path_ = path; }

// Takes effect at the next write_header, which builds the columns from it. A change after that
// alters neither the header nor the rows.
void CSVWriterMultiFace2::set_config(const KVCSVConfig& config) { config_ = config; }

int CSVWriterMultiFace2::start_write() {
    // Having no path is not an error. No file is opened, and write_data then returns at once.
    if (output_path_.empty()) return 0;
    // A file that is already open stays open and keeps receiving the header and rows.
    if (file_.is_open()) return 0;
    // State bits left by an earlier failure would make the first write on the reused stream fail.
    file_.clear();
    // Zeroed so that a value found after a failed open comes from this attempt; system_reason adds
    // nothing when it is still zero.
    errno = 0;
    const bool opened = platform::openNewFile(file_, output_path_, &claim_);
    write_error_.clear();
    if (!opened) {
        // Another writer's file is left to it, whole, and the start says so.
        const std::string reason =
            errno == EWOULDBLOCK ? std::string(": another analysis is writing this file") : system_reason();
        file_.clear();
        KV_ERROR(tag_, "UNABLE TO OPEN CSV FILE");
        write_error_ = "Error opening CSV file: " + output_path_ + reason;
        return KV_FAILURE;
    }
    return 0;
}

void CSVWriterMultiFace2::record_failure(const std::string& text) {
    // The text is passed as an argument to "%s" because it contains a path, and a percent sign in
    // a path would otherwise be read as a format directive.
    KV_ERROR(tag_, "%s", text.c_str());
    if (write_error_.empty()) write_error_ = text;
}

void CSVWriterMultiFace2::check_stream(const char* what) {
    // Once a failure is recorded this returns early, so a full disk is reported once and not again
    // for each later frame. The stream keeps its failed state meanwhile, and further writes on it
    // have no effect until stop_write clears it.
    if (file_.good() || !write_error_.empty()) return;
    const std::string reason = system_reason();
    record_failure(std::string("Error ") + what + " CSV file: " + output_path_ + reason);
}

void CSVWriterMultiFace2::stop_write() {
    if (file_.is_open()) {
        // Flushing before the close lets a failure on the last bytes be reported as a write error;
        // the check after close then covers what the close itself reports.
        file_.flush();
        check_stream("writing");
        file_.close();
        if (file_.fail()) check_stream("closing");
        // Resets the stream so that the same writer can start another file.
        file_.clear();
    }
    // Runs even if no file was open here; postProcess decides from the path and the claim whether
    // there is something to rewrite. Its return value is dropped, so a failure shows up through
    // write_error.
    postProcess();
}

// An entry can stand for several cells, so the line can have more names than columns_ has entries.
// The default configuration without emotion labels gives 4 entries but 4 + 4 + 7 + 3 = 18 names.
// The result is empty until write_header has built the columns.
std::string CSVWriterMultiFace2::header_line() const {
    std::string line;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) line += ',';
        line += columns_[i].header;
    }
    return line;
}

void CSVWriterMultiFace2::write_header(std::vector<std::string> emotion_labels, std::vector<std::string> au_names) {
    emotion_labels_ = std::move(emotion_labels);
    au_names_ = std::move(au_names);
    // Built before the check for an open file, so columns() and header_line() can be used without
    // writing anything. The two name lists must be stored first, because their lengths decide how
    // many columns there are.
    build_columns();
    if (!file_.is_open()) return;
    std::string line = header_line();
    line += '\n';
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Hands the header to the system at once, so a run that ends before its first frame still
    // leaves a file with its column names.
    file_.flush();
    check_stream("writing");
}

void CSVWriterMultiFace2::write_data(const CSVData& data) {
    if (!file_.is_open()) return;

    // Rows in order of detection index, largest first; equal indices keep the engine's order.
    const auto& faces = data.faces;
    // Indices are sorted instead of the faces, which belong to the engine and are const here.
    // Detection indices 2, 7, 5 give the order 1, 2, 0, and these positions, not the detection
    // indices, are what the column functions receive.
    order_.resize(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return faces[a].face_id > faces[b].face_id; });

    // Collects the rows of the whole frame, despite being one string, and keeps its capacity from
    // frame to frame. A frame without faces leaves it empty and adds no row to the file.
    row_.clear();
    for (size_t face : order_) {
        for (size_t c = 0; c < columns_.size(); ++c) {
            if (c > 0) row_ += ',';
            columns_[c].write(row_, data, face);
        }
        row_ += '\n';

        // Remember the identity each track ends with; post-processing writes it into all its rows.
        const SDKFaceData& f = faces[face];
        const int32_t key = static_cast<int32_t>(f.face_id);
        // Without a valid re-identification the identity counts as 0. That alone does not create a
        // map entry, but it does overwrite an existing one: identities 0, 3, 5 over three frames
        // give no entry, then 3, then 5, and a further invalid frame sets 0. A track that never
        // reaches 1 stays out of the map, and postProcess leaves its rows as they were written.
        const int32_t identity = f.reid.valid ? f.reid.current_identity_number : 0;
        auto it = detection_identities_.find(key);
        if (it == detection_identities_.end()) {
            if (identity >= 1) detection_identities_.emplace(key, identity);
        } else {
            it->second = identity;
        }
    }
    // Each frame reaches the system whole, in one write: a program killed between frames (a
    // crash, a kill) leaves every frame written so far and no row cut short. Left to the stream's
    // buffer, short rows (a few groups) waited for the buffer to fill and were cut where it did.
    file_.write(row_.data(), static_cast<std::streamsize>(row_.size()));
    file_.flush();
    check_stream("writing");
}

// The order of the blocks below is the column order of the file. The list is rebuilt from scratch,
// so a second write_header does not duplicate columns.
void CSVWriterMultiFace2::build_columns() {
    columns_.clear();
    // The function must append exactly as many cells as there are names, valid data or not, with
    // commas between them and none at the ends; header_line and write_data add the commas between
    // entries.
    const auto add = [this](std::initializer_list<std::string> names, ColumnFunction write) {
        std::string header;
        for (const std::string& name : names) {
            if (!header.empty()) header += ',';
            append_text(header, name);
        }
        columns_.push_back({std::move(header), std::move(write)});
    };
    const auto& c = config_;

    if (c.frame_info) {
        // postProcess looks up "Detection Index" by this exact text to find the track of a row, so
        // the name must stay the same in both places. With this group switched off, identities are
        // not rewritten.
        add({"Frame Index", "Detection Index", "Frame Width", "Frame Height"},
            [](std::string& out, const CSVData& d, size_t i) {
                append_uint(out, d.frame_index);
                out += ',';
                append_int(out, d.faces[i].face_id);
                out += ',';
                append_uint(out, d.frame_width);
                out += ',';
                append_uint(out, d.frame_height);
            });
    }

    if (c.face_image_quality) {
        add({"Face Image Quality Valid", "Face Image Quality Acceptable", "Face Image Quality Blurry",
             "Face Image Quality Too Dark", "Face Image Quality Too Bright", "Face Image Quality NIR"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVImageQualityData& q = d.faces[i].image_quality;
                group(out, q.valid != 0, "0,0,0,0,0,0", [&] {
                    // The leading true fills the Valid cell, which the groups with mixed value
                    // types write as "1,".
                    append_bools(
                        out, {true, q.acceptable != 0, q.blurry != 0, q.too_dark != 0, q.too_bright != 0, q.nir != 0});
                });
            });
    }

    if (c.imho) {
        add({"ImHO Valid", "ImHO Score", "ImHO Visibility Score", "ImHO Frontal Pose Score"},
            [](std::string& out, const CSVData& d, size_t i) {
                const SDKFaceData& f = d.faces[i];
                group(out, f.imho_valid, "0,0,0,0", [&] {
                    out += "1,";
                    append_floats(out, {f.imho_score, f.imho_visibility_score, f.imho_frontal_pose_score});
                });
            });
    }

    if (c.face_id) {
        // The current identity written here is the one known at this frame. postProcess later
        // replaces that cell, finding it by the name "Face ID Current", and leaves the Valid and
        // Count cells alone.
        add({"Face ID Valid", "Face ID Current", "Face ID Count"}, [](std::string& out, const CSVData& d, size_t i) {
            const KVUserReidentificationPredictions& r = d.faces[i].reid;
            group(out, r.valid, "0,0,0", [&] {
                out += "1,";
                append_int(out, r.current_identity_number);
                out += ',';
                append_uint(out, r.identities_count);
            });
        });
    }

    if (c.face_detection) {
        add({"Face Detection Valid", "Face Detection X", "Face Detection Y", "Face Detection Width",
             "Face Detection Height"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVBoundingBox& b = d.faces[i].tracked_box;
                // Validity is derived from the box itself: the corner must not be negative and
                // both sides must be at least 1. A box at x = -3 is therefore written as five
                // zeros, not as a clipped box.
                const bool valid = b.x >= 0 && b.y >= 0 && b.width >= 1 && b.height >= 1;
                group(out, valid, "0,0,0,0,0", [&] {
                    out += "1,";
                    append_int(out, b.x);
                    out += ',';
                    append_int(out, b.y);
                    out += ',';
                    append_int(out, b.width);
                    out += ',';
                    append_int(out, b.height);
                });
            });
    }

    if (c.head_position) {
        add({"Head Position Valid", "Head Position X", "Head Position Y", "Head Position Z"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVFacePosition& p = d.faces[i].face_position;
                group(out, p.valid, "0,0,0,0", [&] {
                    out += "1,";
                    append_floats(out, {p.x, p.y, p.z});
                });
            });
    }

    if (c.head_orientation) {
        add({"Head Orientation Valid", "Head Orientation Yaw", "Head Orientation Pitch", "Head Orientation Roll"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVFaceOrientation& o = d.faces[i].face_orientation;
                group(out, o.valid, "0,0,0,0", [&] {
                    out += "1,";
                    append_floats(out, {o.yaw, o.pitch, o.roll});
                });
            });
    }

    if (c.face_landmarks) {
        add({"Face Landmarks Valid"},
            [](std::string& out, const CSVData& d, size_t i) { append_bool(out, d.faces[i].face_points.valid); });
        // One entry per coordinate, with the 68 X columns first and the 68 Y columns after them,
        // which makes 137 cells with the Valid cell. The index k is captured by value because the
        // functions run long after this loop has ended.
        for (size_t k = 0; k < 68; ++k) {
            add({"Face Landmarks X" + std::to_string(k)}, [k](std::string& out, const CSVData& d, size_t i) {
                const KVFacePoints& p = d.faces[i].face_points;
                append_float(out, p.valid ? value_at(p.x_68, k) : 0.0f);
            });
        }
        for (size_t k = 0; k < 68; ++k) {
            add({"Face Landmarks Y" + std::to_string(k)}, [k](std::string& out, const CSVData& d, size_t i) {
                const KVFacePoints& p = d.faces[i].face_points;
                append_float(out, p.valid ? value_at(p.y_68, k) : 0.0f);
            });
        }
    }

    if (c.gaze) {
        add({"Gaze Valid", "Gaze Angle Yaw", "Gaze Angle Pitch", "Gaze Angle Mean Yaw", "Gaze Angle Mean Pitch",
             "Gaze Vector X", "Gaze Vector Y", "Gaze Vector Z", "Gaze Vector Mean X", "Gaze Vector Mean Y",
             "Gaze Vector Mean Z", "Gaze Left Eye Occluded", "Gaze Right Eye Occluded", "Gaze Left Eye Tracked",
             "Gaze Right Eye Tracked", "Gaze Head Pose Fallback"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVGazePredictions& g = d.faces[i].gaze;
                group(out, g.valid, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", [&] {
                    out += "1,";
                    append_floats(out, {g.yaw, g.pitch, g.mean_yaw, g.mean_pitch, g.vector_x, g.vector_y, g.vector_z,
                                        g.mean_vector_x, g.mean_vector_y, g.mean_vector_z});
                    out += ',';
                    // The right eye's tracked cell is the inverse of left_eye_used, so in a valid
                    // row exactly one of the two tracked cells is set.
                    append_bools(out, {g.left_eye_occluded, g.right_eye_occluded, g.left_eye_used, !g.left_eye_used,
                                       g.head_pose_fallback});
                });
            });
    }

    if (c.attention) {
        add({"Attention Valid", "Attention Looked Ahead", "Attention Looked Object"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVAttentionPredictions& a = d.faces[i].attention;
                group(out, a.valid, "0,0,Unknown", [&] {
                    out += "1,";
                    append_bool(out, a.looking_ahead);
                    out += ',';
                    append_cell_text(out, a.looked_at_area);
                });
            });
        // These cells and the two intersection cells after them have no Valid cell of their own.
        // They test the same flag as the entry above, so zeros here have to be read together with
        // "Attention Valid".
        add({"Attention Gaze Origin X", "Attention Gaze Origin Y", "Attention Gaze Origin Z", "Attention Gaze Vector X",
             "Attention Gaze Vector Y", "Attention Gaze Vector Z"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVAttentionPredictions& a = d.faces[i].attention;
                group(out, a.valid, "0,0,0,0,0,0", [&] {
                    append_floats(out, {a.gaze_origin_x, a.gaze_origin_y, a.gaze_origin_z, a.gaze_direction_x,
                                        a.gaze_direction_y, a.gaze_direction_z});
                });
            });
        add({"Attention Projected Intersection X", "Attention Projected Intersection Y"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVAttentionPredictions& a = d.faces[i].attention;
                group(out, a.valid, "0,0", [&] { append_floats(out, {a.intersection_x, a.intersection_y}); });
            });
    }

    if (c.action_units) {
        // The confidence is the face's ImHO score and is written whatever the Valid cell says,
        // which is why this entry does not go through group.
        add({"Action Units Valid", "Action Units Confidence"}, [](std::string& out, const CSVData& d, size_t i) {
            const SDKFaceData& f = d.faces[i];
            append_bool(out, f.au_output.valid);
            out += ',';
            append_float(out, f.imho_score);
        });
        // Names and values are matched by position alone, so the names given to write_header must
        // be in the order of the engine's values. With three names and two values the third column
        // holds 0.
        for (size_t k = 0; k < au_names_.size(); ++k) {
            add({"Action Units " + au_names_[k]}, [k](std::string& out, const CSVData& d, size_t i) {
                const KVActionUnitPredictions& au = d.faces[i].au_output;
                append_float(out, au.valid ? value_at(au.values, k) : 0.0f);
            });
        }
    }

    if (c.affect) {
        add({"Affect Valid", "Affect Valence", "Affect Arousal", "Affect Dominance", "Affect Valence Confidence",
             "Affect Arousal Confidence", "Affect Dominance Confidence"},
            [](std::string& out, const CSVData& d, size_t i) {
                const SDKFaceData& f = d.faces[i];
                const KVAffectPredictions& a = f.affect;
                group(out, a.valid, "0,0,0,0,0,0,0", [&] {
                    // One ImHO score serves as the confidence of all three dimensions: a valid
                    // score of 0.8 is written three times. If the score is not valid the
                    // confidences are 0 while the affect values are still written.
                    const float confidence = f.imho_valid ? f.imho_score : 0.0f;
                    out += "1,";
                    append_floats(out, {a.valence, a.arousal, a.dominance, confidence, confidence, confidence});
                });
            });
    }

    if (c.emotion_zone) {
        add({"Emotion Zone Valid", "Emotion Zone Confidence", "Emotion Zone"},
            [](std::string& out, const CSVData& d, size_t i) {
                const SDKFaceData& f = d.faces[i];
                // Written without group because the confidence cell is filled in both cases; an
                // invalid zone changes the label to "Unknown" and the probabilities below to 0.
                append_bool(out, f.emotion_zones.valid);
                out += ',';
                append_float(out, f.emotion_zone_confidence);
                out += ',';
                if (f.emotion_zones.valid) {
                    append_cell_text(out, f.emotion_zones.current_label);
                } else {
                    out += "Unknown";
                }
            });
        for (size_t k = 0; k < emotion_labels_.size(); ++k) {
            add({"Emotion Zone " + emotion_labels_[k] + " Probability"},
                [k](std::string& out, const CSVData& d, size_t i) {
                    const KVEmotionZonesData& z = d.faces[i].emotion_zones;
                    append_float(out, z.valid ? value_at(z.values, k) : 0.0f);
                });
        }
    }

    if (c.avad) {
        // The audio result belongs to the frame, not to a face, so the face index is unused and
        // the rows of one frame repeat the same cells. A frame without faces has no row to carry
        // it.
        add({"AVAD Valid", "AVAD State", "AVAD Confidence"}, [](std::string& out, const CSVData& d, size_t) {
            const KVAVADPredictions& a = d.audio;
            group(out, a.valid, "0,0,0", [&] {
                out += "1,";
                append_bool(out, a.speech);
                out += ',';
                append_float(out, a.probability);
            });
        });
    }

    if (c.confusion) {
        add({"Confusion Valid", "Confusion Score"}, [](std::string& out, const CSVData& d, size_t i) {
            const KVConfusionPredictions& p = d.faces[i].confusion;
            group(out, p.valid, "0,0", [&] {
                out += "1,";
                append_float(out, p.score);
            });
        });
    }

    if (c.interaction_engagement) {
        add({"Interaction Engagement Valid", "Interaction Engagement Score", "Intention to Interact"},
            [](std::string& out, const CSVData& d, size_t i) {
                const KVInteractionEngagementPredictions& e = d.faces[i].engagement;
                group(out, e.has_data, "0,0,0", [&] {
                    out += "1,";
                    append_float(out, e.score);
                    out += ',';
                    append_bool(out, e.intent);
                });
            });
    }

    if (c.vvad) {
        add({"VVAD Valid", "VVAD State", "VVAD Confidence"}, [](std::string& out, const CSVData& d, size_t i) {
            const KVVisualVoiceDetectPredictions& v = d.faces[i].vvad;
            group(out, v.valid, "0,0,0", [&] {
                out += "1,";
                append_bool(out, v.talking);
                out += ',';
                append_float(out, v.confidence);
            });
        });
    }
}

int CSVWriterMultiFace2::postProcess() {
    namespace fs = std::filesystem;
    if (output_path_.empty()) return 0;
    KV_INFO(tag_, "Post-processing CSV data...");
    const auto started = std::chrono::steady_clock::now();
    // The file is let go once it is rewritten (or the rewrite has given up).
    struct ReleaseAtEnd {
        platform::FileClaim& claim;
        // Covers each return from here on. Being declared before the streams, this object is
        // destroyed after them, so the claim is let go once they are closed.
        ~ReleaseAtEnd() { claim.release(); }
    } release_at_end{claim_};
    // A file this writer did not start (its start failed, or it never started one) may be another
    // writer's, still being written: that one is not rewritten under it.
    if (!claim_.held() && !platform::claimExistingFile(output_path_, claim_)) {
        record_failure("Error opening file for post-processing: " + output_path_ +
                       ": another analysis is writing this file");
        return KV_FAILURE;
    }

    // Not taken when stop_write calls, since the file is closed by then. A direct call can arrive
    // while it is open, and the buffered rows must reach the file before it is read back.
    if (file_.is_open()) {
        file_.flush();
        check_stream("writing");
        file_.close();
        file_.clear();
    }

    const std::string& path = output_path_;
    const std::string temp_path = rewrite_path(path);
    std::ifstream in(path, std::ios::in);
    if (!in.is_open()) {
        const std::string reason = system_reason();
        record_failure("Error opening file for post-processing: " + path + reason);
        return KV_FAILURE;
    }
    std::ofstream out;
    errno = 0;
    if (!platform::openNewFile(out, temp_path)) {
        const std::string reason = system_reason();
        record_failure("Error opening file for post-processing: " + temp_path + reason);
        return KV_FAILURE;
    }
    out.imbue(std::locale::classic());

    const auto give_up = [&](const char* doing, const std::string& which) {
        // The reason is taken before the close and the removal, either of which could overwrite
        // errno. The removal's own error is ignored, because the failure being reported is the one
        // that matters.
        const std::string reason = system_reason();
        out.close();
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        record_failure(std::string("Error ") + doing + " file for post-processing: " + which + reason);
        return KV_FAILURE;
    };

    // One record: a line, continued over the following lines while a quoted field is open.
    std::string record;
    std::string line;
    const auto read_record = [&]() -> bool {
        if (!std::getline(in, record)) return false;
        while (csv::ends_inside_quotes(record) && std::getline(in, line)) {
            record += '\n';
            record += line;
        }
        return true;
    };

    // Positions count cells in the file's own header, so the rewrite does not depend on the
    // current configuration; -1 means not found. With just the frame and face ID groups,
    // "Detection Index" is at 1 and "Face ID Current" at 5.
    long current_column = -1;
    long index_column = -1;
    if (read_record()) {
        const auto names = csv::split_fields(record);
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string name =
                csv::unquoted(std::string_view(record).substr(names[k].begin, names[k].end - names[k].begin));
            if (name == "Face ID Current") current_column = static_cast<long>(k);
            if (name == "Detection Index") index_column = static_cast<long>(k);
        }
        record += '\n';
        out.write(record.data(), static_cast<std::streamsize>(record.size()));

        // Both columns are needed, one to look up the track and one to replace. If either is
        // missing, as with the default configuration, the records are copied unchanged.
        const bool rewrite = current_column >= 0 && index_column >= 0;
        // Means something only when rewrite is true; if both columns are missing, the -1 becomes a
        // huge number that is not used.
        const size_t last = static_cast<size_t>(std::max(current_column, index_column));
        std::string buffer;
        size_t batched = 0;
        while (out && read_record()) {
            bool replaced = false;
            if (rewrite) {
                const auto fields = csv::split_fields(record, last + 1);
                // A row too short to hold both cells, such as one cut off in the middle, is copied
                // as it stands.
                if (fields.size() > last) {
                    const auto& idx = fields[static_cast<size_t>(index_column)];
                    int32_t value = 0;
                    const char* first = record.data() + idx.begin;
                    const char* end = record.data() + idx.end;
                    const auto parsed = std::from_chars(first, end, value);
                    // The whole field must be a number that fits 32 bits and is not 0. An empty
                    // field, trailing characters or an overflow leaves the row as it was.
                    if (idx.end > idx.begin && parsed.ec == std::errc() && parsed.ptr == end && value != 0) {
                        const auto found = detection_identities_.find(value);
                        const auto& cur = fields[static_cast<size_t>(current_column)];
                        // A field that runs over a line break (a quote left open) is not replaced:
                        // the lines it holds would go with it.
                        const bool one_line = record.find('\n', cur.begin) >= cur.end;
                        if (found != detection_identities_.end() && one_line) {
                            // Only the one cell changes and the text around it is copied byte for
                            // byte. With detection index 4 mapped to 7, the row 12,4,640,480,1,2,3
                            // becomes 12,4,640,480,1,7,3. Rows from before the track was
                            // identified change too: 12,4,640,480,0,0,0 becomes
                            // 12,4,640,480,0,7,0.
                            buffer.append(record, 0, cur.begin);
                            csv::append_int(buffer, found->second);
                            buffer.append(record, cur.end, std::string::npos);
                            replaced = true;
                        }
                    }
                }
            }
            if (!replaced) buffer += record;
            buffer += '\n';
            // Written in batches of up to 256 records, so memory stays bounded whatever the file size.
            if (++batched == 256) {
                out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                buffer.clear();
                batched = 0;
            }
        }
        // Writes the last batch, which holds fewer than 256 records.
        if (out && !buffer.empty()) out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }

    // Reaching the end of the file sets the eof and fail bits as a matter of course, so only bad
    // marks a real read error.
    if (in.bad()) return give_up("reading", path);
    in.close();
    out.flush();
    // Checked after the flush and again after the close, since either can report a full disk. Both
    // must pass before the rename, or a cut file would replace the complete one.
    if (!out) return give_up("writing", temp_path);
    out.close();
    if (out.fail()) return give_up("writing", temp_path);

    // The rewritten file takes the place (and the permissions) of the original in one step; the
    // original is never deleted first, so a failure leaves it as it was.
    std::error_code ec;
    const auto permissions = fs::status(path, ec).permissions();
    // Failing to copy the permissions does not stop the replacement: rename sets ec anew, so the
    // test below sees the rename's result alone.
    if (!ec) fs::permissions(temp_path, permissions, ec);
    fs::rename(temp_path, path, ec);
    if (ec) {
        record_failure("Error replacing file after post-processing: " + path + " (" + ec.message() + ")");
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        return KV_FAILURE;
    }

    // Counted in microseconds and divided by 1000.0 to keep the fraction: 1500 microseconds are
    // logged as 1.5 ms.
    const double elapsed_ms =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    KV_INFO(tag_, "Post-processing CSV data... done in %f ms.", elapsed_ms);
    return 0;
}

}  // namespace tvk
