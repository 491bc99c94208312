#pragma once

#include <onnxruntime_cxx_api.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/KVONNXAPI.h"
#include "runtime/KVResourceCache.h"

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
    // The encrypted resource the session was made from (its ciphertext), for diagnostics.
    const unsigned char* getModelData() const { return model_data; }
    const std::vector<std::string>& getInputNames() const { return input_names; }
    const std::vector<std::string>& getOutputNames() const { return output_names; }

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
    const unsigned char* model_data = nullptr;
};

// Shares one session among all wrappers that load identical model bytes.
//
// Each embedded resource is decrypted and hashed once per process: the pool remembers the key
// (the SHA-256 of the decrypted bytes) of every resource that lives in a loaded program or
// library image (static, unchanging storage). A later wrapper of the same resource finds the live
// session under that key without decrypting or hashing again; only when the session has gone is
// the resource decrypted again, and the remembered key saves hashing it. Resources in any other
// memory are decrypted and hashed every time.
class KVONNXSessionPool {
public:
    static KVONNXSessionPool& getInstance();
    std::shared_ptr<Ort::Session> getSession(const unsigned char* bytes, size_t length, Ort::SessionOptions& options);

    // The live session of an encrypted resource whose key is known, or empty; `key` receives the
    // remembered key (empty when the resource was never decrypted here or cannot be remembered).
    std::shared_ptr<Ort::Session> findSession(const EncryptedModel& model, std::string& key);
    // As getSession, for the decrypted bytes of `model`; hashes them only when `key` is empty, and
    // remembers the key of the resource.
    std::shared_ptr<Ort::Session> getSession(const EncryptedModel& model, const unsigned char* bytes, size_t length,
                                             Ort::SessionOptions& options, std::string key);

    // Number of keys held, live or expired (for diagnostics and tests).
    size_t size();
    // Number of model hashes computed so far (for diagnostics and tests).
    size_t hashesComputed();

private:
    KVONNXSessionPool();
    static std::string calculateSHA256(const unsigned char* bytes, size_t length);

    struct RememberedKey {
        std::vector<unsigned char> wrapped_key;
        std::string key;
    };
    std::shared_ptr<Ort::Session> createOrShare(const std::string& key, const unsigned char* bytes, size_t length,
                                                Ort::SessionOptions& options);

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Ort::Session>> sessions_;
    std::map<EmbeddedResourceId, RememberedKey> keys_;  // checked by the wrapped key's bytes
    size_t hashes_ = 0;
    Ort::Env environment_{nullptr};
};

}  // namespace tvk
