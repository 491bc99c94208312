/*
 * Keeps one process-wide record of network runs, guarded by a mutex, while an atomic flag lets
 * callers skip the lock when nothing is recorded. Between start() and stop(), record() goes before
 * a run and ran() after it, and stop() moves the entries out to the caller. A handed-over entry
 * and one of its samples can then go to replay(), which calls the session directly and so adds
 * nothing to a record.
 */
#include "runtime/KVONNXTrace.h"

#include <time.h>

#include <cstring>
#include <mutex>

namespace tvk::onnx_trace {

namespace detail {
std::atomic<bool> on{false};
}

namespace {

struct Record {
    std::mutex mutex;
    std::size_t samples = 0;
    std::vector<SessionRuns> sessions;
    // Deliberately outlives start() and stop(): a run begun under one record may end under the
    // next, and its ran() must still be matched.
    std::uint64_t under_way = 0;  // runs recorded and not yet ended, across records
};

Record& current() {
    static Record r;
    return r;
}

std::size_t elementBytes(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return 2;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return 4;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return 8;
        // For other element types record() keeps type and shape but copies no bytes.
        default: return 0;
    }
}

}  // namespace

void start(std::size_t samples_per_session) {
    Record& r = current();
    std::lock_guard<std::mutex> lock(r.mutex);
    // With 0, runs are counted and timed but no inputs are copied.
    r.samples = samples_per_session;
    r.sessions.clear();
    detail::on.store(true);
}

std::vector<SessionRuns> stop() {
    Record& r = current();
    std::lock_guard<std::mutex> lock(r.mutex);
    detail::on.store(false);
    // The move leaves the list empty, so a ran() that arrives later finds no entry and only lowers
    // the under-way count.
    return std::move(r.sessions);
}

bool record(const std::shared_ptr<Ort::Session>& session, const unsigned char* model,
            const std::vector<std::string>& input_names, const std::vector<std::string>& output_names,
            const std::vector<Ort::Value>& inputs) {
    Record& r = current();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Checked again under the lock, since stop() may have come between the caller's look at the
    // flag and this point.
    if (!detail::on.load()) return false;
    SessionRuns* entry = nullptr;
    for (SessionRuns& s : r.sessions)
        if (s.session == session) entry = &s;
    if (entry == nullptr) {
        SessionRuns fresh;
        // Holding a reference keeps the session alive, so its address cannot be reused by another
        // session and mistaken for this entry.
        fresh.session = session;
        fresh.model = model;
        fresh.input_names = input_names;
        fresh.output_names = output_names;
        r.sessions.push_back(std::move(fresh));
        // Taken after push_back, which may move the elements; it stays valid because the lock bars
        // further changes.
        entry = &r.sessions.back();
    }
    ++entry->runs;
    // Counts this run too: if one run starts alone and a second starts during it, the sum is 1 + 2
    // = 3 over 2 runs, an average of 1.5.
    entry->runs_at_once += ++r.under_way;
    if (entry->samples.size() >= r.samples) return true;
    std::vector<TensorCopy> copies;
    for (const Ort::Value& v : inputs) {
        TensorCopy c;
        const auto info = v.GetTensorTypeAndShapeInfo();
        c.type = info.GetElementType();
        c.shape = info.GetShape();
        // A float tensor of shape 1x3x4 has 12 elements of 4 bytes, so 48 bytes.
        const std::size_t n = info.GetElementCount() * elementBytes(c.type);
        const auto* data = static_cast<const unsigned char*>(v.GetTensorRawData());
        // A real copy is needed because the tensor may be a view on a buffer the caller refills
        // after the run.
        c.bytes.assign(data, data + n);
        copies.push_back(std::move(c));
    }
    entry->samples.push_back(std::move(copies));
    return true;
}

void ran(const std::shared_ptr<Ort::Session>& session, double cpu_seconds) {
    Record& r = current();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The guard keeps the unsigned count from wrapping below zero.
    if (r.under_way > 0) --r.under_way;
    for (SessionRuns& s : r.sessions)
        if (s.session == session) s.run_cpu_seconds += cpu_seconds;
}

// Only the difference of two readings on the same thread is meaningful; work done by other threads
// is not in it.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void replay(SessionRuns& entry, const std::vector<TensorCopy>& inputs) {
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    // The tensors are views on the recorded bytes, so `inputs` must stay unchanged until Run
    // returns; the cast is there because CreateTensor takes a non-const pointer.
    for (const TensorCopy& c : inputs)
        values.push_back(Ort::Value::CreateTensor(memory, const_cast<unsigned char*>(c.bytes.data()), c.bytes.size(),
                                                  c.shape.data(), c.shape.size(), c.type));
    std::vector<const char*> in, out;
    for (const auto& n : entry.input_names) in.push_back(n.c_str());
    for (const auto& n : entry.output_names) out.push_back(n.c_str());
    entry.session->Run(Ort::RunOptions{nullptr}, in.data(), values.data(), values.size(), out.data(), out.size());
}

}  // namespace tvk::onnx_trace
