#pragma once

#include <onnxruntime_cxx_api.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/KVONNXAPI.h"

namespace tvk {

// Binds the C++ wrapper to API version 16 of the runtime; safe to call repeatedly.
void ensureOrtApi();

class KVONNX {
public:
    explicit KVONNX(KVONNXProvider provider);
    ~KVONNX();

    int init(const EncryptedModel& model);
    void set_nthreads(std::uint16_t n) { nthreads = n; }
    void print_model_info() const;

    const std::vector<KVONNXTensor>& getInputs() const { return inputs; }
    const std::vector<KVONNXTensor>& getOutputs() const { return outputs; }
    int override_input_tensor_shape(unsigned i, const std::vector<unsigned>& shape);

    template <typename T>
    int set_input_tensor(unsigned i, T* data);
    int run();
    template <typename T>
    int get_output_tensor(unsigned i, T*& data);
    void reset() { input_values.clear(); }

    // The session this wrapper holds (shared with every wrapper of the same model).
    const std::shared_ptr<Ort::Session>& getSession() const { return session; }

private:
    void resolveTensors();

    const char* tag = "KV.ONNX";
    std::shared_ptr<Ort::Session> session;
    Ort::SessionOptions session_options{nullptr};
    Ort::Env environment{nullptr};
    KVONNXProvider provider;
    std::uint16_t nthreads = 1;
    std::vector<KVONNXTensor> inputs;
    std::vector<KVONNXTensor> outputs;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    std::vector<Ort::Value> input_values;
    std::vector<Ort::Value> output_values;
};

// Shares one session among all wrappers that load identical model bytes.
class KVONNXSessionPool {
public:
    static KVONNXSessionPool& getInstance();
    std::shared_ptr<Ort::Session> getSession(const unsigned char* bytes, size_t length, Ort::SessionOptions& options);

    // Number of keys held, live or expired (for diagnostics and tests).
    size_t size();

private:
    KVONNXSessionPool();
    static std::string calculateSHA256(const unsigned char* bytes, size_t length);

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Ort::Session>> sessions_;
    Ort::Env environment_{nullptr};
};

}  // namespace tvk
