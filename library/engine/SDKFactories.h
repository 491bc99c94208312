#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/FaceDetector.h"
#include "engine/FacePipeline.h"
#include "engine/KVAVADTask.h"
#include "output/CSVWriter.h"
#include "output/OverlayRenderer.h"

namespace tvk {

// Everything the engine creates or asks the system for, in one place. product() gives the real
// parts; tests replace single members with doubles.
struct SDKFactories {
    FaceTaskFactory face_task;
    // The re-identification task shared by all faces; may give none.
    std::function<std::unique_ptr<KVTask>()> reid_task;
    // The audio voice-activity task shared by all faces; may give none (no audio analysis).
    std::function<std::unique_ptr<KVAVADTask>()> audio_task;
    std::function<std::unique_ptr<FaceDetector>(int type)> detector;
    std::function<std::unique_ptr<CSVWriter>()> csv_writer;
    std::function<std::unique_ptr<OverlayRenderer>()> overlay_renderer;
    // Monotonic clock and sleep used by frame pacing.
    std::function<std::chrono::steady_clock::time_point()> pacing_now;
    std::function<void(std::chrono::nanoseconds)> pacing_sleep;
    // Workers of the face-pipeline pool (the product runs four).
    size_t pool_threads = 4;

    static SDKFactories product();
};

// A writer that writes nothing (the engine's writer until the results file is part of the build).
class NullCSVWriter : public CSVWriter {
public:
    void set_output_path(const std::string&) override {}
    void set_config(const KVCSVConfig&) override {}
    int start_write() override { return 0; }
    void stop_write() override {}
    void write_header(std::vector<std::string>, std::vector<std::string>) override {}
    void write_data(const CSVData&) override {}
};

// A renderer that draws nothing.
class NullOverlayRenderer : public OverlayRenderer {
public:
    void overlay(cv::Mat&, std::vector<SDKFaceData>&, KVAVADPredictions&, PipelineContainer&) override {}
};

}  // namespace tvk
