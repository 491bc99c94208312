#pragma once
// A record of the network runs of a stretch of work, for measuring: how often each session ran
// and copies of the inputs of its first runs, so that the same networks can later be run alone on
// the same inputs. Off unless started; while off, a run only reads one flag.

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvk::onnx_trace {

struct TensorCopy {
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<std::int64_t> shape;
    std::vector<unsigned char> bytes;
};

struct SessionRuns {
    std::shared_ptr<Ort::Session> session;
    const unsigned char* model = nullptr;  // the encrypted resource it was made from
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    std::uint64_t runs = 0;
    double run_cpu_seconds = 0.0;                  // CPU time of the calling threads inside those runs
    std::uint64_t runs_at_once = 0;                // over those runs: the runs of any session under way as each began
    std::vector<std::vector<TensorCopy>> samples;  // the inputs of the first runs
};

namespace detail {
extern std::atomic<bool> on;
}

inline bool active() { return detail::on.load(std::memory_order_relaxed); }

// Starts a new record that keeps the inputs of up to `samples_per_session` runs of each session.
void start(std::size_t samples_per_session);
// Ends the record and hands it over, one entry per session in order of first run.
std::vector<SessionRuns> stop();
// Called by the wrapper before each run while a record is on; false when the record ended meanwhile
// (the run is not counted).
bool record(const std::shared_ptr<Ort::Session>& session, const unsigned char* model,
            const std::vector<std::string>& input_names, const std::vector<std::string>& output_names,
            const std::vector<Ort::Value>& inputs);

// Called by the wrapper after each run it recorded: the CPU time the run took on the calling
// thread.
void ran(const std::shared_ptr<Ort::Session>& session, double cpu_seconds);
// The calling thread's CPU time so far, in seconds.
double threadCpuSeconds();

// Runs `session` once on copies of recorded inputs; outputs are discarded. Throws what the
// runtime throws.
void replay(SessionRuns& entry, const std::vector<TensorCopy>& inputs);

}  // namespace tvk::onnx_trace
