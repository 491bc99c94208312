/*
 * Decrypts ONNX models, runs them through ONNX Runtime and shares one live session between
 * wrappers whose model bytes have the same SHA-256. The exported KVONNXAPI forwards to a KVONNX,
 * which owns the tensor descriptions and values and gets its session from the process-wide
 * KVONNXSessionPool. The expected order is init, any shape override, the inputs in index order,
 * run, then reading the outputs. Each return from run drops the inputs, so they must be set again
 * for the next one. The pool guards its maps with a mutex, while a KVONNX has no lock of its own.
 */
#include "runtime/KVONNX.h"

#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "runtime/KVLog.h"
#include "runtime/KVONNXTrace.h"
#include "runtime/KVResourceCache.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

// Fills the global function table that the Ort C++ classes call through. If the function throws,
// the once flag stays unset and the next caller tries again.
void ensureOrtApi() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Returns null when the loaded runtime is too old for the requested API version.
        const OrtApi* api = OrtGetApiBase()->GetApi(16);
        if (!api) throw std::runtime_error("ONNX Runtime does not offer API version 16");
        Ort::InitApi(api);
    });
}

// ---------------------------------------------------------------- session pool

KVONNXSessionPool& KVONNXSessionPool::getInstance() {
    // Built on first use; the language guarantees that simultaneous first callers get one
    // instance.
    static KVONNXSessionPool pool;
    return pool;
}

KVONNXSessionPool::KVONNXSessionPool() {
    ensureOrtApi();
    // Assigned in the body because creating an Ort::Env already needs the function table set up
    // above.
    environment_ = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "model");
}

// Reports failure by throwing, unlike the wrapper's return codes; KVONNX::init catches it and
// turns it into KV_FAILURE.
std::string KVONNXSessionPool::calculateSHA256(const unsigned char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        throw std::invalid_argument("KVONNXSessionPool: Data pointer is null or length is zero");
    }
    std::string hex;
    if (KVResourceAPI::getSha256OfData(bytes, 1, length, hex) != 0) {
        throw std::runtime_error("KVONNXSessionPool: Failed to calculate hash value");
    }
    return hex;
}

std::shared_ptr<Ort::Session> KVONNXSessionPool::getSession(const unsigned char* bytes, size_t length,
                                                            Ort::SessionOptions& options) {
    // Hashing happens outside the lock, so a large model does not hold up other users of the pool.
    const std::string key = calculateSHA256(bytes, length);
    {
        // This lock must be released before createOrShare, which takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        ++hashes_;
    }
    return createOrShare(key, bytes, length, options);
}

std::shared_ptr<Ort::Session> KVONNXSessionPool::createOrShare(const std::string& key, const unsigned char* bytes,
                                                               size_t length, Ort::SessionOptions& options) {
    // Two engines may initialise at once: the lock makes sure both end up on one session.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
        // A live session is returned as it was built, so the options of this caller have no effect
        // on it. An expired entry falls through and is replaced below.
        if (auto live = it->second.lock()) return live;
    }
    // Loading happens under the lock, so other callers wait for it. If it throws, the map is left
    // as it was.
    auto session = std::make_shared<Ort::Session>(environment_, bytes, length, options);
    // The map holds a weak reference: the session lives as long as some wrapper uses it, not as
    // long as the pool.
    sessions_[key] = session;
    return session;
}

// Looks for a session without decrypting the model. There are three outcomes: a session; no
// session but a filled key, which means the hash is known and only decryption is needed; or
// neither, which means the model must be decrypted and hashed.
std::shared_ptr<Ort::Session> KVONNXSessionPool::findSession(const EncryptedModel& model, std::string& key) {
    key.clear();
    if (!KVResourceCache::isEmbedded(model)) return nullptr;
    const EmbeddedResourceId id = EmbeddedResourceId::of(model);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = keys_.find(id);
    if (known == keys_.end()) return nullptr;
    // An image unloaded and another loaded in its place holds a different resource there.
    const RememberedKey& r = known->second;
    // Lengths are compared first so that memcmp stays within both buffers.
    if (r.wrapped_key.size() != model.wrapped_key_length ||
        std::memcmp(r.wrapped_key.data(), model.wrapped_key, r.wrapped_key.size()) != 0) {
        // The reference r points into this entry and must not be used after the erase.
        keys_.erase(known);
        return nullptr;
    }
    key = r.key;
    const auto it = sessions_.find(key);
    // The key stays filled even when the session has expired, which lets getSession skip the hash.
    return it == sessions_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Ort::Session> KVONNXSessionPool::getSession(const EncryptedModel& model, const unsigned char* bytes,
                                                            size_t length, Ort::SessionOptions& options,
                                                            std::string key) {
    // A key passed in by findSession is trusted as the hash of these bytes; only an empty one is
    // computed.
    if (key.empty()) {
        key = calculateSHA256(bytes, length);
        std::lock_guard<std::mutex> lock(mutex_);
        ++hashes_;
    }
    if (KVResourceCache::isEmbedded(model)) {
        const EmbeddedResourceId id = EmbeddedResourceId::of(model);
        // The scope ends before createOrShare, which would otherwise deadlock on this mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps a copy of the wrapped key, so that findSession can later tell whether the same
        // resource is still behind this id. An older entry for the id is overwritten.
        keys_[id] = RememberedKey{
            std::vector<unsigned char>(model.wrapped_key, model.wrapped_key + model.wrapped_key_length), key};
    }
    return createOrShare(key, bytes, length, options);
}

// Counts map entries, including those whose session has expired, since an entry stays until its
// key is loaded again.
size_t KVONNXSessionPool::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

// Rises once for each hash made by either getSession, so a test can see whether a remembered key
// avoided the work.
size_t KVONNXSessionPool::hashesComputed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashes_;
}

// ---------------------------------------------------------------- wrapper

KVONNX::KVONNX(KVONNXProvider provider_) : provider(provider_) {
    // Must come first: the options and the environment below are created through the table it
    // installs.
    ensureOrtApi();
    session_options = Ort::SessionOptions();
    environment = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "");
}

KVONNX::~KVONNX() {
    // The body runs before the members are destroyed, so the tensors are released ahead of the
    // session whatever the declaration order.
    output_values.clear();
    input_values.clear();
}

// Can be called again to load another model. Failures while creating the session or reading its
// tensors are logged and returned as KV_FAILURE rather than thrown.
int KVONNX::init(const EncryptedModel& model) {
    if (provider != KV_ONNX_PROVIDER_CPU) {
        KV_ERROR(tag, "UNSUPPORTED ONNX EXECUTION PROVIDER SPECIFIED");
        KV_ERROR(tag, "UNABLE TO RESOLVE ONNX EXECUTION PROVIDER SPECIFIED");
        return KV_FAILURE;
    }
    KVONNXSessionPool& pool = KVONNXSessionPool::getInstance();
    // A resource decrypted before whose session is still alive is not decrypted again.
    std::string key;
    std::shared_ptr<Ort::Session> shared = pool.findSession(model, key);
    DecryptedModel plain;
    // With a shared session nothing is decrypted and plain stays empty, which is why its data is
    // tested for null further down.
    if (!shared && !KVResourceAPI::decrypt_buffer(model, plain)) {
        KV_ERROR(tag, "MODEL DECRYPTION FAILED");
        return KV_FAILURE;
    }
    try {
        // Thread counts matter only when a new session is built here; a shared one keeps the
        // settings of whoever created it.
        session_options.SetIntraOpNumThreads(nthreads);
        session_options.SetInterOpNumThreads(nthreads);
        environment = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "model");
        session = shared ? std::move(shared)
                         : pool.getSession(model, plain.data.get(), plain.length, session_options, std::move(key));
    } catch (const std::exception& e) {
        // The decrypted model is wiped on the failure path too, before the memory is given back.
        if (plain.data) cleanseMemory(plain.data.get(), plain.length);
        KV_ERROR(tag, "%s", e.what());
        return KV_FAILURE;
    }
    // The session holds its own copy of the model now.
    if (plain.data) cleanseMemory(plain.data.get(), plain.length);
    plain.data.reset();
    // Kept for run, which passes it to the trace to go with the session.
    model_data = model.data;
    try {
        resolveTensors();
    } catch (const std::exception& e) {
        KV_ERROR(tag, "%s", e.what());
        return KV_FAILURE;
    }
    // Values left from an earlier model would not match the new tensors, and set_input_tensor
    // counts from the number already held.
    input_values.clear();
    output_values.clear();
    return 0;
}

void KVONNX::resolveTensors() {
    Ort::AllocatorWithDefaultOptions allocator;
    // One routine serves both directions; the flag selects the input or the output calls of the
    // session.
    auto describe = [&](bool input, size_t count, std::vector<KVONNXTensor>& list, std::vector<std::string>& names) {
        list.clear();
        names.clear();
        for (size_t i = 0; i < count; ++i) {
            Ort::TypeInfo info = input ? session->GetInputTypeInfo(i) : session->GetOutputTypeInfo(i);
            KVONNXTensor tensor;
            // Anything that is not a tensor keeps an empty shape and so a size of 1.
            if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
                auto shapeInfo = info.GetTensorTypeAndShapeInfo();
                tensor.shape = shapeInfo.GetShape();
            }
            tensor.size = 1;
            for (auto& d : tensor.shape) {
                // A negative entry marks a dimension left open by the model, and it is stored as
                // 1. For example, {-1, 3, 224, 224} becomes {1, 3, 224, 224} with size 150528.
                if (d < 0) d = 1;
                tensor.size *= static_cast<std::uint64_t>(d);
            }
            Ort::AllocatedStringPtr name =
                input ? session->GetInputNameAllocated(i, allocator) : session->GetOutputNameAllocated(i, allocator);
            // The runtime's string is freed at the end of this pass, so the name is copied.
            tensor.name = name.get();
            names.push_back(tensor.name);
            list.push_back(std::move(tensor));
        }
    };
    describe(true, session->GetInputCount(), inputs, input_names);
    describe(false, session->GetOutputCount(), outputs, output_names);
}

// Changes only the wrapper's description, not the session. It must come before set_input_tensor
// for the same input, which fixes the shape in the value it creates, and the next init discards
// it.
int KVONNX::override_input_tensor_shape(unsigned i, const std::vector<unsigned>& shape) {
    if (i >= inputs.size()) return KV_FAILURE;
    if (shape.empty()) {
        KV_ERROR(tag, "INPUT TENSOR SHAPE IS EMPTY");
        return KV_FAILURE;
    }
    inputs[i].shape.assign(shape.begin(), shape.end());
    inputs[i].size = 1;
    // The size is a count of elements: {2, 3, 4} gives 24.
    for (auto d : shape) inputs[i].size *= d;
    return 0;
}

// Wraps the caller's buffer without copying it. The buffer must hold as many elements as the
// tensor's size and stay alive until run returns.
template <typename T>
int KVONNX::set_input_tensor(unsigned i, T* data) {
    // The index must equal the number of inputs already set, so after input 0 only input 1 is
    // accepted and setting 0 again fails.
    if (i != input_values.size() || i >= inputs.size()) {
        KV_ERROR(tag, "INPUT TENSORS MUST BE SET IN ORDER");
        return KV_FAILURE;
    }
    const KVONNXTensor& t = inputs[i];
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    input_values.push_back(
        Ort::Value::CreateTensor<T>(memory, data, static_cast<size_t>(t.size), t.shape.data(), t.shape.size()));
    return 0;
}

// Checks the inputs, runs the session and publishes the outputs only if all of them are tensors. A
// failed input check leaves the previous outputs readable; past that point they are gone.
int KVONNX::run() {
    if (input_values.size() != inputs.size()) {
        KV_ERROR(tag, "INPUT TENSOR(S) NOT SET");
        // A partial set is dropped, so the caller starts again at input 0.
        input_values.clear();
        return KV_FAILURE;
    }
    for (size_t i = 0; i < input_values.size(); ++i) {
        if (!input_values[i].IsTensor()) {
            KV_ERROR(tag, "INPUT TENSOR %d INVALID", static_cast<int>(i));
            input_values.clear();
            return KV_FAILURE;
        }
    }
    // Pointers handed out earlier by get_output_tensor become invalid here.
    output_values.clear();
    // Recording is attempted only while tracing is active, and the timing below follows only if
    // the record was accepted.
    const bool traced =
        onnx_trace::active() && onnx_trace::record(session, model_data, input_names, output_names, input_values);
    const double cpu_before = traced ? onnx_trace::threadCpuSeconds() : 0.0;
    // These arrays point into the stored names, which must not change until Run returns.
    std::vector<const char*> inNames, outNames;
    for (auto& n : input_names) inNames.push_back(n.c_str());
    for (auto& n : output_names) outNames.push_back(n.c_str());
    std::vector<Ort::Value> results;
    try {
        results = session->Run(Ort::RunOptions{nullptr}, inNames.data(), input_values.data(), input_values.size(),
                               outNames.data(), outNames.size());
    } catch (const std::exception& e) {
        // A run that throws is timed as well, so each accepted record gets its matching call.
        if (traced) onnx_trace::ran(session, onnx_trace::threadCpuSeconds() - cpu_before);
        KV_ERROR(tag, "MODEL INFERENCE: %s", e.what());
        input_values.clear();
        return KV_FAILURE;
    }
    if (traced) onnx_trace::ran(session, onnx_trace::threadCpuSeconds() - cpu_before);
    if (results.size() != outputs.size() || results.size() != output_names.size()) {
        KV_ERROR(tag, "OUTPUT TENSOR(S) MISMATCH");
        input_values.clear();
        return KV_FAILURE;
    }
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].IsTensor()) {
            KV_ERROR(tag, "OUTPUT TENSOR %d INVALID", static_cast<int>(i));
            input_values.clear();
            return KV_FAILURE;
        }
    }
    // Moved in only after every check, so callers see either the full set of outputs or none.
    output_values = std::move(results);
    input_values.clear();
    return 0;
}

// The pointer refers to memory owned by the wrapper and lasts until the outputs are replaced or
// cleared. T has to match the model's element type, since it is not compared here. Before a
// successful run there are no outputs and every index is out of range.
template <typename T>
int KVONNX::get_output_tensor(unsigned i, T*& data) {
    if (i >= output_values.size()) {
        KV_ERROR(tag, "OUTPUT TENSOR INDEX OUT OF RANGE");
        return KV_FAILURE;
    }
    data = output_values[i].GetTensorMutableData<T>();
    return 0;
}

// Shows the shapes as stored, so open dimensions appear as 1 and overrides are included.
// Everything is logged as information and vanishes at lower log levels.
void KVONNX::print_model_info() const {
    auto print = [&](const std::vector<KVONNXTensor>& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            std::ostringstream dims;
            // The separator comes before every dimension but the first, as in "1 x 3 x 224 x 224".
            for (size_t d = 0; d < list[i].shape.size(); ++d) dims << (d ? " x " : "") << list[i].shape[d];
            KV_INFO(tag, "%2d. SHAPE: %17s | NAME: %s", static_cast<int>(i), dims.str().c_str(), list[i].name.c_str());
            KV_INFO(tag, "%2d. SIZE: %d", static_cast<int>(i), static_cast<int>(list[i].size));
        }
    };
    KV_INFO(tag, "MODEL INPUTS:");
    print(inputs);
    KV_INFO(tag, "MODEL OUTPUTS:");
    print(outputs);
}

// ---------------------------------------------------------------- exported facade

KVONNXAPI::KVONNXAPI(const KVONNXType& type, const KVONNXProvider& provider)
    : type_(type), onnx_(std::make_unique<KVONNX>(provider)) {}
// Defined where KVONNX is a complete type, which the unique_ptr needs to delete it.
KVONNXAPI::~KVONNXAPI() = default;

int KVONNXAPI::init(const EncryptedModel& model) { return onnx_->init(model); }

// Call this before init, which copies the count into the session options.
void KVONNXAPI::set_nthreads(const std::uint16_t& n) {
    if (type_ == KV_ONNX) onnx_->set_nthreads(n);
}

void KVONNXAPI::print_model_info() { onnx_->print_model_info(); }

namespace {
const char* const TAG = "KV.ONNX";

// The count is written even on failure, as 0. The lists are empty until init has succeeded in
// reading the model, so asking too early ends here.
int count(const std::vector<KVONNXTensor>& list, size_t& n, const char* emptyMessage) {
    n = list.size();
    if (n == 0) {
        KV_ERROR(TAG, "%s", emptyMessage);
        return KV_FAILURE;
    }
    return 0;
}

// The pointer leads into the wrapper's own list and is valid only until the next init rebuilds it.
const KVONNXTensor* at(const std::vector<KVONNXTensor>& list, unsigned i, const char* rangeMessage) {
    if (i >= list.size()) {
        KV_ERROR(TAG, "%s", rangeMessage);
        return nullptr;
    }
    return &list[i];
}

const char* const kInRange = "INPUT TENSOR INDEX OUT OF RANGE";
const char* const kOutRange = "OUTPUT TENSOR INDEX OUT OF RANGE";
}  // namespace

int KVONNXAPI::get_ninputs(size_t& n) { return count(onnx_->getInputs(), n, "MODEL INPUTS EMPTY"); }
int KVONNXAPI::get_noutputs(size_t& n) { return count(onnx_->getOutputs(), n, "MODEL OUTPUTS EMPTY"); }

int KVONNXAPI::get_input_tensor_name(const unsigned& i, std::string& name) {
    const KVONNXTensor* t = at(onnx_->getInputs(), i, kInRange);
    if (!t) return KV_FAILURE;
    name = t->name;
    return 0;
}
int KVONNXAPI::get_output_tensor_name(const unsigned& i, std::string& name) {
    const KVONNXTensor* t = at(onnx_->getOutputs(), i, kOutRange);
    if (!t) return KV_FAILURE;
    name = t->name;
    return 0;
}
int KVONNXAPI::get_input_tensor_shape(const unsigned& i, std::vector<unsigned>& shape) {
    const KVONNXTensor* t = at(onnx_->getInputs(), i, kInRange);
    if (!t) return KV_FAILURE;
    // Dimensions are added to what the vector already holds, so pass an empty one. The cast loses
    // no sign, because negative dimensions were stored as 1.
    for (auto d : t->shape) shape.push_back(static_cast<unsigned>(d));
    return 0;
}
int KVONNXAPI::get_output_tensor_shape(const unsigned& i, std::vector<unsigned>& shape) {
    const KVONNXTensor* t = at(onnx_->getOutputs(), i, kOutRange);
    if (!t) return KV_FAILURE;
    for (auto d : t->shape) shape.push_back(static_cast<unsigned>(d));
    return 0;
}
int KVONNXAPI::get_input_tensor_size(const unsigned& i, size_t& size) {
    const KVONNXTensor* t = at(onnx_->getInputs(), i, kInRange);
    if (!t) return KV_FAILURE;
    // Counted in elements, not bytes; for a buffer size, multiply by the size of the element type.
    size = static_cast<size_t>(t->size);
    return 0;
}
int KVONNXAPI::get_output_tensor_size(const unsigned& i, size_t& size) {
    const KVONNXTensor* t = at(onnx_->getOutputs(), i, kOutRange);
    if (!t) return KV_FAILURE;
    // Derived from the model's description with open dimensions taken as 1. It does not follow an
    // overridden input shape.
    size = static_cast<size_t>(t->size);
    return 0;
}
int KVONNXAPI::override_input_tensor_shape(const unsigned& i, const std::vector<unsigned>& shape) {
    return onnx_->override_input_tensor_shape(i, shape);
}

// The pointer type selects the element type of the tensor; the rules on order and buffer lifetime
// are those of KVONNX::set_input_tensor.
int KVONNXAPI::set_input_tensor(const unsigned& i, float* data) { return onnx_->set_input_tensor(i, data); }
int KVONNXAPI::set_input_tensor(const unsigned& i, std::int8_t* data) { return onnx_->set_input_tensor(i, data); }
int KVONNXAPI::set_input_tensor(const unsigned& i, std::uint8_t* data) { return onnx_->set_input_tensor(i, data); }
int KVONNXAPI::set_input_tensor(const unsigned& i, std::uint16_t* data) { return onnx_->set_input_tensor(i, data); }
int KVONNXAPI::set_input_tensor(const unsigned& i, std::uint32_t* data) { return onnx_->set_input_tensor(i, data); }
int KVONNXAPI::set_input_tensor(const unsigned& i, std::int64_t* data) { return onnx_->set_input_tensor(i, data); }

int KVONNXAPI::run() { return onnx_->run(); }

int KVONNXAPI::get_output_tensor(const unsigned& i, float*& data) { return onnx_->get_output_tensor(i, data); }
int KVONNXAPI::get_output_tensor(const unsigned& i, std::int8_t*& data) { return onnx_->get_output_tensor(i, data); }
int KVONNXAPI::get_output_tensor(const unsigned& i, std::uint8_t*& data) { return onnx_->get_output_tensor(i, data); }
int KVONNXAPI::get_output_tensor(const unsigned& i, std::uint16_t*& data) { return onnx_->get_output_tensor(i, data); }
int KVONNXAPI::get_output_tensor(const unsigned& i, std::uint32_t*& data) { return onnx_->get_output_tensor(i, data); }

void KVONNXAPI::reset() { onnx_->reset(); }

}  // namespace tvk

namespace tvk {
// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new element type needs a line here as well as an overload in KVONNXAPI.
template int KVONNX::set_input_tensor<float>(unsigned, float*);
template int KVONNX::set_input_tensor<std::int8_t>(unsigned, std::int8_t*);
template int KVONNX::set_input_tensor<std::uint8_t>(unsigned, std::uint8_t*);
template int KVONNX::set_input_tensor<std::uint16_t>(unsigned, std::uint16_t*);
template int KVONNX::set_input_tensor<std::uint32_t>(unsigned, std::uint32_t*);
template int KVONNX::set_input_tensor<std::int64_t>(unsigned, std::int64_t*);
// Outputs cover the same types as inputs except for 64-bit integers, matching the facade's
// overloads.
template int KVONNX::get_output_tensor<float>(unsigned, float*&);
template int KVONNX::get_output_tensor<std::int8_t>(unsigned, std::int8_t*&);
template int KVONNX::get_output_tensor<std::uint8_t>(unsigned, std::uint8_t*&);
template int KVONNX::get_output_tensor<std::uint16_t>(unsigned, std::uint16_t*&);
template int KVONNX::get_output_tensor<std::uint32_t>(unsigned, std::uint32_t*&);
}  // namespace tvk
