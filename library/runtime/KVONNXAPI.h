/*
 * Hides the ONNX Runtime types behind a forward-declared class, so code that includes this header
 * needs no runtime header. A caller passes a model to init(), sets the inputs by index, calls
 * run() and then fetches the outputs by index. Queries fill a reference parameter, leaving the int
 * return value free for a status.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/KVExport.h"
#include "runtime/KVResourceAPI.h"

namespace tvk {

enum KVONNXType : int { KV_ONNX = 0 };
enum KVONNXProvider : int { KV_ONNX_PROVIDER_CPU = 0 };

// One model input or output. Open dimensions are stored as 1.
struct KVONNXTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    std::uint64_t size = 1;
};

class KVONNX;

// Runs one embedded network through ONNX Runtime. Inputs are views on the
// caller's buffers; outputs are read in place until the next run.
class KV_EXPORT KVONNXAPI {
public:
    explicit KVONNXAPI(const KVONNXType& type = KV_ONNX, const KVONNXProvider& provider = KV_ONNX_PROVIDER_CPU);
    // Must be defined where KVONNX is a complete type, because destroying onnx_ deletes it; an
    // inline default here would not compile for includers.
    ~KVONNXAPI();
    // Deleting the copies also suppresses the implicit moves, so pass this object by reference or
    // pointer.
    KVONNXAPI(const KVONNXAPI&) = delete;
    KVONNXAPI& operator=(const KVONNXAPI&) = delete;

    int init(const EncryptedModel& model);
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();

    int get_ninputs(size_t& n);
    int get_noutputs(size_t& n);
    int get_input_tensor_name(const unsigned& i, std::string& name);
    int get_output_tensor_name(const unsigned& i, std::string& name);
    int get_input_tensor_shape(const unsigned& i, std::vector<unsigned>& shape);
    int get_output_tensor_shape(const unsigned& i, std::vector<unsigned>& shape);
    int get_input_tensor_size(const unsigned& i, size_t& size);
    int get_output_tensor_size(const unsigned& i, size_t& size);
    int override_input_tensor_shape(const unsigned& i, const std::vector<unsigned>& shape);

    // No length is passed with the pointer, so the buffer must hold as many elements as the
    // input's current shape asks for.
    int set_input_tensor(const unsigned& i, float* data);
    int set_input_tensor(const unsigned& i, std::int8_t* data);
    int set_input_tensor(const unsigned& i, std::uint8_t* data);
    int set_input_tensor(const unsigned& i, std::uint16_t* data);
    int set_input_tensor(const unsigned& i, std::uint32_t* data);
    int set_input_tensor(const unsigned& i, std::int64_t* data);

    int run();

    int get_output_tensor(const unsigned& i, float*& data);
    int get_output_tensor(const unsigned& i, std::int8_t*& data);
    int get_output_tensor(const unsigned& i, std::uint8_t*& data);
    int get_output_tensor(const unsigned& i, std::uint16_t*& data);
    int get_output_tensor(const unsigned& i, std::uint32_t*& data);

    void reset();

private:
    KVONNXType type_;
    std::unique_ptr<KVONNX> onnx_;
};

}  // namespace tvk
