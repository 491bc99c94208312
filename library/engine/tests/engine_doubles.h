// Test doubles for the engine: a scripted face detector, a tracking task that "tracks" the box it
// was given, recording tasks for the other slots, a recording results writer and a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/FaceDetector.h"
#include "engine/KVTask.h"
#include "engine/KVTaskUtils.h"
#include "engine/SDK.h"
#include "engine/SDKFactories.h"
#include "output/CSVWriter.h"

namespace tvk::testing_doubles {

// What the doubles do, set by the test; shared by every double of one engine.
struct Script {
    std::mutex mutex;

    // Detector: boxes by frame (frames not listed: no face); init codes in call order (then 0).
    std::map<uint64_t, std::vector<KVBoundingBox>> boxes;
    std::vector<KVBoundingBox> default_boxes;  // boxes on frames without an entry
    std::vector<int> detector_init_codes;
    size_t detector_inits = 0;
    std::vector<uint64_t> detect_frames;
    const SDKContext* ctx = nullptr;

    // Tracking: the face with this id is lost (points invalid) on these frames.
    std::map<int64_t, std::vector<uint64_t>> lose;
    std::chrono::microseconds tracking_time{0};  // fixed time of one tracking run

    // Slot tasks: init codes by slot (consumed in order), a slot that throws in run on a frame.
    std::map<size_t, std::vector<int>> task_init_codes;
    int throw_slot = -1;
    uint64_t throw_frame = 0;

    struct Call {
        size_t slot;
        int pipeline_frame;
        uint64_t frame;
        const uint8_t* image;
        bool points_valid;
        float first_x;
    };
    std::vector<Call> calls;  // run calls of every slot

    bool lost(int64_t id, uint64_t frame) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = lose.find(id);
        if (it == lose.end()) return false;
        for (uint64_t f : it->second)
            if (f == frame) return true;
        return false;
    }
    int nextInitCode(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& codes = task_init_codes[slot];
        if (codes.empty()) return 0;
        const int c = codes.front();
        codes.erase(codes.begin());
        return c;
    }
    void record(const Call& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
    }
    std::vector<Call> callsOf(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.slot == slot) out.push_back(c);
        return out;
    }
};

class ScriptedDetector : public FaceDetector {
public:
    explicit ScriptedDetector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    int init() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        const size_t n = s_->detector_inits++;
        return n < s_->detector_init_codes.size() ? s_->detector_init_codes[n] : 0;
    }
    void set_nthreads(const uint16_t&) override {}
    void set_maximum_number_faces(int) override {}
    int detect(const uint16_t&, const uint16_t&, const uint16_t&, uint8_t*, KVFaceDetection& result) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        const uint64_t frame = s_->ctx ? s_->ctx->frame : 0;
        s_->detect_frames.push_back(frame);
        auto it = s_->boxes.find(frame);
        const std::vector<KVBoundingBox>& boxes = it != s_->boxes.end() ? it->second : s_->default_boxes;
        if (boxes.empty()) {
            result.main_box = KVBoundingBox{};
            result.valid = false;
            return 3;
        }
        result.boxes = boxes;
        result.main_box = boxes.front();
        result.valid = true;
        return 0;
    }
    void reset() override {}

private:
    std::shared_ptr<Script> s_;
};

// Slot 0: takes the box the task protocol chooses and reports landmarks spanning exactly that box.
class TrackingDouble : public KVTask {
public:
    explicit TrackingDouble(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    int init(SDKContext*) override { return s_->nextInitCode(0); }
    void reset() override {}
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override {
        auto area = [](const KVBoundingBox& b) { return b.width != 0 && b.height != 0; };
        return cur.detection_valid || prev.detection_valid || area(cur.tracked_box) || area(prev.tracked_box);
    }
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) override {
        box_ = clampFaceBox(chooseFaceBox(cur, prev));
        face_id_ = cur.face_id;
        frame_ = cur.frame_index;
        pipeline_frame_ = static_cast<int>(cur.pipeline_frame);
        return 0;
    }
    bool areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) override { return true; }
    int run(cv::Mat& image) override {
        if (s_->tracking_time.count() > 0) std::this_thread::sleep_for(s_->tracking_time);
        s_->record({0, pipeline_frame_, frame_, image.data, false, 0.0f});
        return 0;
    }
    int getPredictions(SDKFaceData& cur) override {
        cur.face_points = KVFacePoints{};
        cur.face_orientation = KVFaceOrientation{};
        cur.face_position = KVFacePosition{};
        if (s_->lost(face_id_, frame_)) return 0;
        const float x0 = static_cast<float>(box_.x), y0 = static_cast<float>(box_.y);
        const float x1 = x0 + static_cast<float>(box_.width), y1 = y0 + static_cast<float>(box_.height);
        cur.face_points.x_66 = {x0, x1, x0, x1};
        cur.face_points.y_66 = {y0, y0, y1, y1};
        cur.face_points.x_68 = cur.face_points.x_66;
        cur.face_points.y_68 = cur.face_points.y_66;
        cur.face_points.valid = true;
        cur.face_orientation.valid = true;
        cur.face_position.valid = true;
        return 0;
    }
    void overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) override {}

private:
    std::shared_ptr<Script> s_;
    KVBoundingBox box_;
    int64_t face_id_ = 0;
    uint64_t frame_ = 0;
    int pipeline_frame_ = 0;
};

// Slots 1-10: records what it was given; writes nothing into the record.
class RecordingTask : public KVTask {
public:
    RecordingTask(std::shared_ptr<Script> s, size_t slot) : s_(std::move(s)), slot_(slot) {}
    int init(SDKContext*) override { return s_->nextInitCode(slot_); }
    void reset() override {}
    bool areDataRequirementsMet(SDKFaceData&, SDKFaceData&) override { return true; }
    int addData(SDKFaceData& cur, SDKFaceData&, cv::Mat&) override {
        pipeline_frame_ = static_cast<int>(cur.pipeline_frame);
        frame_ = cur.frame_index;
        points_valid_ = cur.face_points.valid;
        first_x_ = cur.face_points.x_66.empty() ? 0.0f : cur.face_points.x_66.front();
        return 0;
    }
    bool areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) override { return true; }
    int run(cv::Mat& image) override {
        s_->record({slot_, pipeline_frame_, frame_, image.data, points_valid_, first_x_});
        if (static_cast<int>(slot_) == s_->throw_slot && frame_ == s_->throw_frame)
            throw std::runtime_error("task double failed");
        return 0;
    }
    int getPredictions(SDKFaceData&) override { return 0; }
    void overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) override {}

private:
    std::shared_ptr<Script> s_;
    size_t slot_;
    int pipeline_frame_ = 0;
    uint64_t frame_ = 0;
    bool points_valid_ = false;
    float first_x_ = 0.0f;
};

struct WriterLog {
    std::mutex mutex;
    int created = 0;
    int stops = 0;
    std::vector<std::vector<SDKFaceData>> frames;
};

class RecordingWriter : public CSVWriter {
public:
    explicit RecordingWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
    void set_output_path(const std::string&) override {}
    void set_config(const KVCSVConfig&) override {}
    int start_write() override { return 0; }
    void stop_write() override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        ++log_->stops;
    }
    void write_header(std::vector<std::string>, std::vector<std::string>) override {}
    void write_data(const CSVData& data) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->frames.push_back(data.faces);
    }

private:
    std::shared_ptr<WriterLog> log_;
};

// A steady clock that only moves when told to (or when pacing sleeps).
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::chrono::microseconds over_sleep{0};  // added to every sleep
    std::vector<int64_t> sleeps;              // requested microseconds
};

struct EngineFixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<WriterLog> writer = std::make_shared<WriterLog>();
    std::shared_ptr<FakeClock> clock;  // set to use a fake pacing clock

    SDKFactories factories() {
        SDKFactories f = SDKFactories::product();
        auto s = script;
        f.face_task = [s](size_t slot) -> std::unique_ptr<KVTask> {
            if (slot == 0) return std::make_unique<TrackingDouble>(s);
            return std::make_unique<RecordingTask>(s, slot);
        };
        f.detector = [s](int) { return std::make_unique<ScriptedDetector>(s); };
        // The product re-identification task needs real faces; tests that want one set their own.
        f.reid_task = nullptr;
        auto w = writer;
        f.csv_writer = [w] {
            std::lock_guard<std::mutex> lock(w->mutex);
            ++w->created;
            return std::make_unique<RecordingWriter>(w);
        };
        if (clock) {
            auto c = clock;
            f.pacing_now = [c] { return c->now; };
            f.pacing_sleep = [c](std::chrono::nanoseconds d) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d);
                c->sleeps.push_back(us.count());
                c->now += us + c->over_sleep;
            };
        }
        return f;
    }

    // An engine with the doubles, pacing off, initialised.
    std::unique_ptr<SDK> make(bool initialise = true) {
        auto sdk = std::make_unique<SDK>(factories());
        script->ctx = &sdk->context();
        sdk->set_min_process_time(0.0f);
        if (initialise) sdk->init();
        return sdk;
    }
};

}  // namespace tvk::testing_doubles
