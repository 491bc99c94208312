// The engine's neutral-face store (neutral_data.csv in the per-user data folder) and the
// enrolment of neutral faces from still images.
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "api/QuorinActionUnits.h"
#include "components/KVUserReidentification.h"
#include "engine/KVActionUnitNetTask.h"
#include "engine/KVFaceTrackNetTask.h"
#include "engine/KVImageQualityTask.h"
#include "engine/KVUserReidentificationTask.h"
#include "engine/SDK.h"
#include "runtime/KVFileRead.h"
#include "runtime/KVLog.h"
#include "runtime/KVPlatformFiles.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

namespace {

constexpr size_t kActionUnits = kv::kActionUnitNames.size();
// The loops below index the feature data up to this count, and it also fixes the file's last
// columns, RF1 to RF512. Changing it makes stores saved with the old count unreadable or cut
// short.
constexpr size_t kFeatures = 512;
constexpr const char* kFileName = "neutral_data.csv";

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A text field: quoted (inner quotes doubled) when it holds a comma, a quote or a line break.
std::string escape_str_for_csv(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    // For example, the text a,"b" becomes "a,""b""", which CsvCursor::readText turns back into
    // a,"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A number in fixed notation with six decimals, whatever the process locale.
std::string fixed6(float v) {
    // 64 bytes hold the longest result: the largest float has 39 digits before the point, and a
    // sign, the point and six decimals bring it to 47 characters. That is why the error code needs
    // no check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// A numeric field as a float: leading blanks skipped, characters after the number ignored, the
// classic locale. False when the field holds no number; a value beyond the float range throws.
bool parseFloat(const std::string& field, float& value) {
    // A field holding 0.5 followed by a carriage return still gives 0.5, because parsing stops at
    // the first character that cannot belong to the number. An empty or blank field gives false.
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    // std::from_chars accepts a minus sign but no leading plus, so the plus is stepped over here.
    if (i < field.size() && field[i] == '+') ++i;
    const char* first = field.data() + i;
    const auto [ptr, ec] = std::from_chars(first, field.data() + field.size(), value);
    // The throw ends in the catch block of load_persistent_neutral_data, which reports it with the
    // line and record being read.
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("value beyond the float range: " + field);
    return ec == std::errc() && ptr != first;
}

// Reads the file's records field by field. A record ends at a line feed outside quotes.
class CsvCursor {
public:
    explicit CsvCursor(const std::string& text) : t_(text) {}
    bool atEnd() const { return i_ >= t_.size(); }
    bool atRecordEnd() const { return atEnd() || t_[i_] == '\n'; }
    // Stops at the first line feed without looking at quotes, so it suits the header and the
    // numeric tail of a record, but not a record whose text fields are still unread.
    void skipRecord() {
        while (!atEnd() && t_[i_] != '\n') ++i_;
        if (!atEnd()) next();
    }
    // The 1-based line of the file the cursor is on.
    size_t line() const { return line_; }
    // read_escaped_str_from_csv
    std::string readText() {
        // The field's comma is consumed, but a line feed that ends the record is not. A text field
        // missing from a short record therefore comes back empty without an error, and the
        // shortage shows up at the first readField after it.
        std::string out;
        if (!atEnd() && t_[i_] == '"') {
            ++i_;
            while (!atEnd()) {
                if (t_[i_] == '"') {
                    // Two quotes in a row inside a quoted field stand for one: "a""b" reads as
                    // a"b. A single quote ends the field.
                    if (i_ + 1 < t_.size() && t_[i_ + 1] == '"') {
                        out += '"';
                        i_ += 2;
                        continue;
                    }
                    ++i_;  // the closing quote
                    break;
                }
                out += t_[i_];
                // A quoted name may contain line feeds, so the step goes through next() to keep
                // the line number right.
                next();
            }
            if (!atEnd() && t_[i_] == ',') ++i_;
            return out;
        }
        while (!atRecordEnd() && t_[i_] != ',') out += t_[i_++];
        if (!atEnd() && t_[i_] == ',') ++i_;
        return out;
    }
    bool readField(std::string& field) {
        // An empty field between two commas is returned as an empty string with true, but nothing
        // after the last comma of a record counts as no field. Reading 1,2, gives two fields and
        // then false.
        if (atRecordEnd()) return false;
        const size_t start = i_;
        while (!atRecordEnd() && t_[i_] != ',') ++i_;
        field = t_.substr(start, i_ - start);
        if (!atEnd() && t_[i_] == ',') ++i_;
        return true;
    }

private:
    // The only place that counts lines. The plain increments elsewhere step over characters
    // already known not to be a line feed; a new step that might cross one has to come through
    // here.
    void next() {
        if (t_[i_] == '\n') ++line_;
        ++i_;
    }

    // A reference, not a copy: the text has to outlive the cursor.
    const std::string& t_;
    size_t i_ = 0;
    size_t line_ = 1;
};

// printf into a string.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and
    // the writing pass on the original.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed is one more than the string's length because vsnprintf also writes a
    // terminating zero, which lands on the string's own terminator. An empty result or a
    // formatting error leaves the string empty.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

// Every column of the file in order: its header, and its value for one store entry (the header
// line has no entry).
template <typename Emit>
void mapCsvFields(const std::string* id, const SDKContext::KVNeutralData* data, Emit emit) {
    // Header line and data lines both come from this one sequence, so they cannot get out of step.
    // load_persistent_neutral_data reads the columns in the same order by position and ignores the
    // header names, so a change of order here must be made there as well.
    emit("persistent_face_id", id != nullptr ? escape_str_for_csv(*id) : std::string());
    emit("user_facing_name", data != nullptr ? escape_str_for_csv(data->user_facing_name) : std::string());
    for (size_t i = 0; i < kActionUnits; ++i) {
        std::string value;
        // An entry with fewer action units than there are classes is padded with 0.0, because
        // loading refuses a record that lacks a value.
        if (data != nullptr) value = i < data->action_units.size() ? fixed6(data->action_units[i]) : "0.0";
        emit(std::string(kv::kActionUnitNames[i]), value);
    }
    for (size_t i = 0; i < kFeatures; ++i)
        emit("RF" + std::to_string(i + 1), data != nullptr ? fixed6(data->features[i]) : std::string());
}

// A null data pointer selects the header line; otherwise id and data describe one stored face.
void writeCsvLine(std::string& out, const std::string* id, const SDKContext::KVNeutralData* data) {
    bool first = true;
    mapCsvFields(id, data, [&](const std::string& header, const std::string& value) {
        if (!first) out += ',';
        first = false;
        out += data == nullptr ? header : value;
    });
    out += '\n';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

std::string SDK::get_default_user_data_directory() const {
#if defined(_WIN32)
    const char* var = "APPDATA";
    const char* sub = "KV.Quorin";
#elif defined(__APPLE__)
    const char* var = "HOME";
    const char* sub = "Library/Application Support/KV.Quorin";
#else
    const char* var = "HOME";
    const char* sub = ".local/share/KV.Quorin";
#endif
    const char* base = std::getenv(var);
    std::filesystem::path root;
    if (base != nullptr) {
        root = base;
    } else {
        std::error_code ec;
        // The error_code overload returns an empty path instead of throwing, in which case the
        // result is the relative sub-folder alone.
        root = std::filesystem::current_path(ec);
    }
    return (root / sub).string();
}

// Only remembers the folder. Nothing is read or moved until the next load or save, and an empty
// argument selects the default folder.
void SDK::set_neutral_data_directory(const std::string& dir) {
    neutral_data_directory_ = dir.empty() ? get_default_user_data_directory() : dir;
}

// Returns 0 when the file is missing, since a first run has no store yet. Records enter
// ctx_.neutral_data one by one as they are read: existing entries are not cleared first, and after
// a failure the records before the bad one remain in the map.
int SDK::load_persistent_neutral_data() {
    KV_INFO(tag_, "Loading persistent neutral data...");
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path path = std::filesystem::path(neutral_data_directory_) / kFileName;
    // Where a failure happened, for the text that init's caller can show: the store's file, and
    // the record (1 for the first after the header) with the file line it starts on.
    size_t record = 0, line = 0;
    // Returns KV_FAILURE so that each error path can log, set init_error_ and leave in one
    // statement. While record is 0 the message names only the file.
    const auto fail = [&](const std::string& reason) {
        std::string where = "Neutral data file " + path.string();
        if (record > 0) {
            KV_ERROR(tag_, "%s", reason.c_str());
            where += ", line " + std::to_string(line) + " (record " + std::to_string(record) + ")";
            KV_ERROR(tag_, "%s cannot be read; the file is left unchanged.", where.c_str());
        } else {
            KV_ERROR(tag_, "%s: %s", where.c_str(), reason.c_str());
        }
        init_error_ = where + ": " + reason;
        return KV_FAILURE;
    };
    try {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            // A folder that cannot be searched is no missing file.
            if (error) return fail(error.message());
            KV_INFO(tag_, "Neutral data file not found (%s).", path.c_str());
            return 0;
        }
        // A regular file of a sensible size only: a FIFO, a device or a folder under the store's
        // name fails init at once instead of blocking it or reading without end.
        std::string text, why;
        if (!read_regular_file(path.string(), kNeutralStoreLimit, text, why)) {
            KV_ERROR(tag_, "Error opening neutral data file (%s).", path.c_str());
            return fail(why);
        }
        CsvCursor csv(text);
        csv.skipRecord();  // the header
        KVUserReidentificationTask* task = reidTask();
        // The line feed of the last record does not start another one, because skipRecord has
        // moved past it to the end. A blank line does count as a record and fails for want of
        // action units.
        while (!csv.atEnd()) {
            ++record;
            line = csv.line();
            const std::string id = csv.readText();
            const std::string name = csv.readText();
            std::vector<float> action_units;
            std::string field;
            for (size_t i = 0; i < kActionUnits; ++i) {
                if (!csv.readField(field)) {
                    return fail(formatted(
                        "Not enough action unit values in neutral data file for face ID %s. Expected %d, got %zu.",
                        id.c_str(), static_cast<int>(kActionUnits), action_units.size()));
                }
                float v = 0.0f;
                if (!parseFloat(field, v)) {
                    return fail(formatted("Invalid action unit value in neutral data file for face ID %s: %s",
                                          id.c_str(), field.c_str()));
                }
                action_units.push_back(v);
            }
            // Value-initialised because the shortage message below prints the first and last
            // features, which may not have been read by then.
            KVUserReidentificationFeatureData features{};
            for (size_t i = 0; i < kFeatures; ++i) {
                if (!csv.readField(field)) {
                    return fail(formatted(
                        "Not enough reidentification feature values in neutral data file for face ID %s. Expected %d, "
                        "got %zu. feature[0]=%f feature[511]=%f",
                        id.c_str(), static_cast<int>(kFeatures), i, features[0], features[kFeatures - 1]));
                }
                if (!parseFloat(field, features[i])) {
                    return fail(
                        formatted("Invalid reidentification feature value in neutral data file for face ID %s: %s",
                                  id.c_str(), field.c_str()));
                }
            }
            csv.skipRecord();  // fields after the last feature are ignored

            SDKContext::KVNeutralData entry;
            entry.features = features;
            entry.user_facing_name = name;
            entry.action_units = std::move(action_units);
            std::string key = id;
            if (task != nullptr) {
                // The lock is held until the identity's values have been copied out, as the
                // pointer refers to an object of the shared task.
                KVTask::LockHandle lock = task->acquireLock();
                KVUserReidentificationIdentity* identity = nullptr;
                task->component().propose_identity(KVUserReidentificationIdentity(0, features, name, id), &identity);
                // What the component reports replaces what the file said, including the id used as
                // key. That keeps the map's keys equal to the persistent ids in the face records,
                // which removal compares. If two records end up with the same id, the later one
                // stays.
                if (identity != nullptr) {
                    entry.features = identity->features;
                    entry.user_facing_name = identity->user_facing_name;
                    key = identity->persistent_id;
                }
            }
            ctx_.neutral_data[key] = std::move(entry);
        }
        KV_INFO(
            tag_,
            "Loading persistent neutral data... complete. Loaded %zu neutral faces. (Elapsed time: %.3f milliseconds)",
            ctx_.neutral_data.size(), millisecondsSince(start));
        return 0;
    } catch (const std::exception& e) {
        return fail(formatted("Exception occurred while loading neutral data: %s", e.what()));
    }
}

// Writes the whole store anew from ctx_.neutral_data; nothing is merged with what the file held.
// The folder is created first, even when there turns out to be nothing to save.
int SDK::save_persistent_neutral_data() {
    const auto start = std::chrono::steady_clock::now();
    try {
        const std::filesystem::path dir(neutral_data_directory_);
        std::string error;
        if (!platform::createPrivateDirectories(dir, error)) {
            KV_ERROR(tag_, "Could not create user data directory: %s", error.c_str());
            return KV_FAILURE;
        }
        const std::filesystem::path path = dir / kFileName;
        // An empty store deletes the file; otherwise the next load would bring back faces that had
        // been removed.
        if (ctx_.neutral_data.empty()) {
            if (std::filesystem::exists(path)) {
                std::filesystem::remove(path);
                KV_INFO(tag_, "No neutral data to save, existing file %s removed.", path.c_str());
            } else {
                KV_INFO(tag_, "No neutral data to save.");
            }
            return 0;
        }
        // The text is completed in memory before the file is touched, so an exception while
        // building it leaves the old file as it was.
        std::string text;
        writeCsvLine(text, nullptr, nullptr);
        // The map is unordered, so the order of the rows may differ from one save to the next.
        for (const auto& [id, data] : ctx_.neutral_data) writeCsvLine(text, &id, &data);
        if (!platform::writePrivateFileAtomically(path, text)) {
            KV_ERROR(tag_, "Could not open neutral data file for writing: %s", path.c_str());
            return KV_FAILURE;
        }
        KV_INFO(tag_, "Neutral data (%zu faces) saved to %s. (Elapsed time: %.3f milliseconds)",
                ctx_.neutral_data.size(), path.c_str(), millisecondsSince(start));
        return 0;
    } catch (const std::exception& e) {
        KV_ERROR(tag_, "Exception occurred while saving neutral data: %s", e.what());
        return KV_FAILURE;
    }
}

// The list is empty both when no face is enrolled and before init, so a caller that must tell the
// two apart checks isInitialised().
std::vector<std::pair<std::string, std::string>> SDK::get_neutral_faces() {
    std::vector<std::pair<std::string, std::string>> out;
    if (!initialised_) return out;
    for (const auto& [id, data] : ctx_.neutral_data) out.emplace_back(id, data.user_facing_name);
    return out;
}

// Empties the store in memory only. The file stays until the next save, which then removes it.
int SDK::clear_neutral_faces() {
    if (!initialised_) return 2;
    ctx_.neutral_data.clear();
    return 0;
}

// Face records hold plain pointers to identities owned elsewhere, so this runs before the identity
// is removed from the re-identification task. Matching is by persistent id, and records with no
// identity are left alone.
void SDK::clearIdentityHolders(const std::string& persistent_id) {
    // Both stored records of every pipeline: the previous one is what a revived face continues from.
    auto clear = [&](SDKFaceData& r) {
        if (r.reid.identity == nullptr || r.reid.identity->persistent_id != persistent_id) return;
        r.reid.valid = false;
        r.reid.current_identity_number = 0;
        r.reid.identity = nullptr;
        r.reid_confirmed = false;
    };
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        clear(pipelines_.at(i).getCompletedFrameData());
        clear(pipelines_.at(i).getPreviousCompletedFrameData());
    }
}

// Removes the face in three steps: the stored entry, the records that point at its identity, then
// the identity itself. The last two must keep this order, or a record could be left pointing at a
// removed identity. The file changes only with the next save.
int SDK::remove_neutral_face_with_persistent_face_id(const std::string& id) {
    if (!initialised_) return 2;
    auto it = ctx_.neutral_data.find(id);
    if (it == ctx_.neutral_data.end()) return KV_FAILURE;
    ctx_.neutral_data.erase(it);
    clearIdentityHolders(id);
    if (KVUserReidentificationTask* task = reidTask()) task->remove_persistent_identity(id);
    return 0;
}

// Names need not be unique. One face is removed per call, and with duplicates it is whichever the
// unordered map yields first.
int SDK::remove_neutral_face_with_user_defined_name(const std::string& name) {
    if (!initialised_) return 2;
    for (const auto& [id, data] : ctx_.neutral_data) {
        if (data.user_facing_name != name) continue;
        if (id.empty()) return KV_FAILURE;
        // The id is copied because the reference points at the map's own key, which the erase
        // destroys while the callee still needs the id. Returning at once also matters, as the
        // loop's iterator is no longer valid.
        return remove_neutral_face_with_persistent_face_id(std::string(id));
    }
    return KV_FAILURE;
}

// ---------------------------------------------------------------------------------------------
// Enrolment

struct SDK::EnrolmentTasks {
    // These pointers own nothing: each refers to a task of an idle pipeline or to one in owned, so
    // the struct has to live as long as they are used.
    KVTask* tracking = nullptr;
    KVTask* action_units = nullptr;
    KVTask* quality = nullptr;
    std::vector<std::unique_ptr<KVTask>> owned;  // made for this call
};

// Runs detection, landmarks, action units and image quality in turn, each step adding its results
// to the same record. The five codes are what the caller wants returned for, in order: no face, no
// landmarks, no action units, no quality result, and a quality result that is not acceptable.
int SDK::analyseStillFace(cv::Mat& image, SDKFaceData& record, EnrolmentTasks& tasks, const char* caller,
                          const int codes[5]) {
    // The tasks: those of the first idle pipeline (reset; it stays idle), the missing ones made
    // for the call.
    FacePipeline* idle = nullptr;
    if (pipelines_.size() > 0 && !pipelines_.getInactivePipelines().empty()) {
        idle = pipelines_.getInactivePipelines().front();
        idle->reset();
        tasks.tracking = idle->getTaskByType<KVFaceTrackNetTask>();
        tasks.action_units = idle->getTaskByType<KVActionUnitNetTask>();
        tasks.quality = idle->getTaskByType<KVImageQualityTask>();
    }
    const FaceTaskFactory make = factories_.face_task ? factories_.face_task : FaceTaskFactory(createFaceTask);
    auto own = [&](KVTask*& slot, size_t index) {
        // Only slots the pipeline could not fill get a new task. A factory that gives none leaves
        // the slot null; its step is then skipped and its result is judged by the record's valid
        // flag.
        if (slot != nullptr) return;
        std::unique_ptr<KVTask> task = make(index);
        if (!task) return;
        task->init(&ctx_);
        slot = task.get();
        tasks.owned.push_back(std::move(task));
    };
    own(tasks.tracking, 0);
    own(tasks.action_units, 1);
    own(tasks.quality, 9);

    KVFaceDetection detection;
    // The detector is told width, height and channels but no row stride, so the rows must lie in
    // memory without gaps. Both callers clone an image that is not continuous.
    if (detector_)
        detector_->detect(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows),
                          static_cast<uint16_t>(image.channels()), image.data, detection);
    if (detection.valid) {
        // Only the main box is passed on, so other faces in the picture play no part in the
        // enrolment.
        record.detection_valid = true;
        record.detection_box = detection.main_box;
        record.detection_boxes = {detection.main_box};
    }
    if (!record.detection_valid) {
        KV_ERROR(tag_, "%s: failed, no face detected in image.", caller);
        return codes[0];
    }
    auto use = [&](KVTask* task) {
        if (task == nullptr) return;
        // The reset drops what the task kept from an earlier image. The record serves as both
        // record arguments, and when addData refuses it the run is skipped but the predictions are
        // still fetched, so the valid flags checked after each call decide the outcome.
        task->reset();
        if (task->addData(record, record, image) == 0) task->run(image);
        task->getPredictions(record);
    };
    use(tasks.tracking);
    if (!record.face_points.valid) {
        KV_ERROR(tag_, "%s: failed, face landmarks could not be generated from image.", caller);
        return codes[1];
    }
    use(tasks.action_units);
    if (!record.au_output.valid) {
        KV_ERROR(tag_, "%s: failed, action unit predictions could not be generated from image.", caller);
        return codes[2];
    }
    use(tasks.quality);
    if (!record.image_quality.valid) {
        KV_ERROR(tag_, "%s: failed, image quality check failed (predictions invalid).", caller);
        return codes[3];
    }
    if (!record.image_quality.acceptable) {
        KV_ERROR(tag_, "%s: failed, image quality check failed, image not acceptable.", caller);
        return codes[4];
    }
    return 0;
}

// Enrols the face in the image as a neutral face. Returns 0 on success, 2 before init, 3 when no
// face or landmarks are found, and otherwise a failure code. persistent_face_id is written only
// once an identity has been obtained.
int SDK::add_neutral_face(cv::Mat& image, const std::string& name, std::string& persistent_face_id) {
    if (!initialised_) return 2;
    const auto start = std::chrono::steady_clock::now();
    cv::Mat frame = image.isContinuous() ? image : image.clone();
    EnrolmentTasks tasks;
    SDKFaceData record;
    static const int codes[5] = {3, 3, 1, 1, 1};
    const int code = analyseStillFace(frame, record, tasks, "add_neutral_face", codes);
    if (code != 0) return code;

    KVUserReidentificationTask* task = reidTask();
    SDKContext::KVNeutralData entry;
    {
        KVUserReidentificationIdentity* identity = nullptr;
        if (task != nullptr) {
            // The task is shared by all faces, so one lock covers handing over the data, the
            // proposal and copying the identity's values; released in between, another face's data
            // could get mixed in.
            KVTask::LockHandle lock = task->acquireLock();
            task->init(&ctx_);
            task->addData(record, record, frame);
            identity = task->run_propose_new_identity(frame, name);
            if (identity != nullptr) {
                persistent_face_id = identity->persistent_id;
                entry.features = identity->features;
                entry.user_facing_name = identity->user_facing_name;
            }
        }
        if (identity == nullptr) {
            KV_ERROR(tag_, "add_neutral_face: failed, user reidentification failed.");
            return KV_FAILURE;
        }
    }
    entry.action_units = record.au_output.values;
    // The proposal can return an identity that is already enrolled. Its stored entry is then left
    // unchanged, and the call succeeds with the existing id.
    if (ctx_.neutral_data.count(persistent_face_id) != 0) {
        KV_WARN(tag_, "add_neutral_face: a neutral face with the same persistent ID already exists.");
        return 0;
    }
    ctx_.neutral_data[persistent_face_id] = std::move(entry);
    KV_INFO(tag_, "add_neutral_face: neutral face added (Time elapsed %.2f milliseconds)", millisecondsSince(start));
    return 0;
}

// Replaces the neutral data of a person who is being tracked now. The new image's features are
// obtained through a proposal under a temporary name, any identity that this created is removed,
// and the features are then attached to the person's existing identity number. Codes 3 to 8 tell
// at which stage it failed.
int SDK::add_neutral_face_to_existing_identity(const std::string& persistent_face_id, cv::Mat& image,
                                               const std::string& name) {
    if (!initialised_) return 2;
    const auto start = std::chrono::steady_clock::now();
    int32_t target = -1;
    for (FacePipeline* p : pipelines_.getActivePipelines()) {
        const SDKFaceData& r = p->getCompletedFrameData();
        if (r.reid.valid && r.reid.identity != nullptr && r.reid.identity->persistent_id == persistent_face_id) {
            target = r.reid.current_identity_number;
            break;
        }
    }
    // The target stays -1 when no active face carries the id, and 0 is the number a cleared record
    // holds, so only numbers from 1 up are accepted. This comes before the image analysis, which
    // would be wasted without a target.
    if (target < 1) {
        KV_ERROR(tag_,
                 "add_neutral_face_to_existing_identity: failed, persistent face ID not found in any active pipeline.");
        return KV_FAILURE;
    }
    cv::Mat frame = image.isContinuous() ? image : image.clone();
    EnrolmentTasks tasks;
    SDKFaceData record;
    static const int codes[5] = {3, 4, 5, 6, 6};
    const int code = analyseStillFace(frame, record, tasks, "add_neutral_face_to_existing_identity", codes);
    if (code != 0) return code;

    KVUserReidentificationTask* task = reidTask();
    KVUserReidentificationFeatureData features{};
    std::string temporary_id;
    bool temporary = false;
    {
        KVUserReidentificationIdentity* identity = nullptr;
        if (task != nullptr) {
            KVTask::LockHandle lock = task->acquireLock();
            task->addData(record, record, frame);
            identity = task->run_propose_new_identity(frame, "temp");
            if (identity != nullptr) {
                features = identity->features;
                temporary_id = identity->persistent_id;
                // Read under the same lock as the proposal, because it describes the latest one
                // and another proposal could change the answer.
                temporary = task->component().component().last_proposal_created();
            }
        }
        if (identity == nullptr) {
            KV_ERROR(tag_, "add_neutral_face_to_existing_identity: failed, user reidentification update failed.");
            return 7;
        }
    }
    // Only an identity made for this call goes: when the image is a known identity's own, that
    // identity stays.
    if (temporary) {
        // As in removal by id, the records let go of the identity before the task drops it.
        clearIdentityHolders(temporary_id);
        task->remove_persistent_identity(temporary_id);
    }

    SDKContext::KVNeutralData entry;
    KVUserReidentificationIdentity* updated = nullptr;
    {
        // task cannot be null here: without one, no identity was obtained and the call has already
        // returned 7.
        KVTask::LockHandle lock = task->acquireLock();
        const int c = task->component().propose_identity_for_existing_id(
            KVUserReidentificationIdentity(target, features, name, persistent_face_id), &updated);
        if (c != 0 || updated == nullptr) {
            KV_ERROR(tag_,
                     "add_neutral_face_to_existing_identity: failed, user reidentification update failed at "
                     "add_persistent_identity_for_existing_identity.");
            return 8;
        }
        // Copied while the lock is still held, as updated points into the shared task's data.
        entry.features = updated->features;
        entry.user_facing_name = updated->user_facing_name;
    }
    entry.action_units = record.au_output.values;
    // Overwrites any entry under this id, whereas add_neutral_face keeps the one it finds.
    ctx_.neutral_data[persistent_face_id] = std::move(entry);
    // The active faces of this person are pointed at the updated identity, so their records show
    // the new name and features without waiting for another re-identification.
    for (FacePipeline* p : pipelines_.getActivePipelines()) {
        SDKFaceData& r = p->getCompletedFrameData();
        if (r.reid.valid && r.reid.identity != nullptr && r.reid.identity->persistent_id == persistent_face_id)
            r.reid.identity = updated;
    }
    KV_INFO(tag_, "add_neutral_face_to_existing_identity: neutral face updated (Time elapsed %.2f milliseconds)",
            millisecondsSince(start));
    return 0;
}

}  // namespace tvk
