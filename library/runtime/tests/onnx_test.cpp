/*
 * Exercises the ONNX wrapper, the pool that shares sessions between wrappers, and the trace of
 * runs, using small embedded test models. A wrapper is initialised from an encrypted model, given
 * its inputs in index order, run, and then read. The pool tests compare session pointers and watch
 * the process-wide counts of decryptions and hashes as differences, because other tests raise them
 * too. Weak pointers show when a session has really gone. Expected error output is captured and
 * searched for its message.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "kv_test_models.h"
#include "kvtest/capture.h"
#include "runtime/KVONNX.h"
#include "runtime/KVONNXAPI.h"
#include "runtime/KVONNXTrace.h"
#include "runtime/KVResource.h"

using namespace tvk;

namespace {
// The second number in /proc/self/statm counts resident pages, so it is multiplied by the page
// size: 1000 pages of 4096 bytes are 4,096,000 bytes.
size_t residentBytes() {
    malloc_trim(0);  // hand freed heap back so only live memory counts
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A copy of an embedded model in memory the caller owns.
struct HeapModel {
    std::vector<unsigned char> pem, wrapped, data;
    EncryptedModel model;
    // The PEM text is copied with its closing NUL, because the key parser measures it by that.
    // `model` points into the three vectors, so they must not be reallocated while it is in use.
    explicit HeapModel(const EncryptedModel& m)
        : pem(m.key_pem, m.key_pem + std::char_traits<char>::length(reinterpret_cast<const char*>(m.key_pem)) + 1),
          wrapped(m.wrapped_key, m.wrapped_key + m.wrapped_key_length),
          data(m.data, m.data + m.data_length) {
        model = EncryptedModel{pem.data(), wrapped.data(), wrapped.size(), data.data(), data.size()};
    }
};

// Sends six values through an identity network and expects them back unchanged. A failed ASSERT
// leaves only this helper, so the calling test still goes on to the next type.
template <typename T>
void roundTrip(const EncryptedModel& model) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(model), 0);
    // The values lie between 0 and 127, the largest int8, so that each tested type holds them
    // exactly.
    std::vector<T> in = {T(0), T(1), T(2), T(100), T(127), T(5)};
    ASSERT_EQ(net.set_input_tensor(0, in.data()), 0);
    ASSERT_EQ(net.run(), 0);
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // Outputs are read as the five types the library's networks produce; the
        // identity of an int64 input is checked through the raw buffer.
        std::uint32_t* raw = nullptr;
        // The pointer type only selects the accessor here; the buffer is then read as the int64
        // values the network wrote.
        ASSERT_EQ(net.get_output_tensor(0, raw), 0);
        const auto* out = reinterpret_cast<const std::int64_t*>(raw);
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
    } else {
        T* out = nullptr;
        ASSERT_EQ(net.get_output_tensor(0, out), 0);
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
    }
}
}  // namespace

TEST(ONNX, EveryElementTypeRoundTripsThroughIdentity) {
    roundTrip<float>(models::test_identity_float_model());
    roundTrip<std::int8_t>(models::test_identity_int8_model());
    roundTrip<std::uint8_t>(models::test_identity_uint8_model());
    roundTrip<std::uint16_t>(models::test_identity_uint16_model());
    roundTrip<std::uint32_t>(models::test_identity_uint32_model());
    roundTrip<std::int64_t>(models::test_identity_int64_model());
}

TEST(ONNX, DescribesInputsAndOutputs) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::test_two_inputs_model()), 0);
    size_t n = 0;
    ASSERT_EQ(net.get_ninputs(n), 0);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(net.get_noutputs(n), 0);
    EXPECT_EQ(n, 1u);
    std::string name;
    ASSERT_EQ(net.get_input_tensor_name(1, name), 0);
    EXPECT_EQ(name, "b");
    ASSERT_EQ(net.get_output_tensor_name(0, name), 0);
    EXPECT_EQ(name, "sum");
    // The vector starts with two values on purpose: the call appends the shape 1 x 4 to what is
    // there, giving {7, 8, 1, 4}, so callers must pass an empty vector to get the shape alone.
    std::vector<unsigned> shape = {7, 8};
    ASSERT_EQ(net.get_input_tensor_shape(0, shape), 0);
    EXPECT_EQ(shape, (std::vector<unsigned>{7, 8, 1, 4}));
    size_t size = 0;
    ASSERT_EQ(net.get_output_tensor_size(0, size), 0);
    // The size counts elements, not bytes: 1 x 4 gives 4, although four floats take 16 bytes.
    EXPECT_EQ(size, 4u);

    auto c = kvtest::capture([&] {
        // Index 2 is the first one past the two inputs, and index 1 the first past the single
        // output, so both test the exact bound.
        EXPECT_EQ(net.get_input_tensor_name(2, name), 1);
        EXPECT_EQ(net.get_output_tensor_size(1, size), 1);
    });
    EXPECT_NE(c.err.find("INPUT TENSOR INDEX OUT OF RANGE"), std::string::npos);
    EXPECT_NE(c.err.find("OUTPUT TENSOR INDEX OUT OF RANGE"), std::string::npos);

    c = kvtest::capture([&] { net.print_model_info(); });
    EXPECT_NE(c.out.find("MODEL INPUTS:"), std::string::npos);
    EXPECT_NE(c.out.find(" 1. SHAPE:             1 x 4 | NAME: b"), std::string::npos);
    EXPECT_NE(c.out.find(" 0. SIZE: 4"), std::string::npos);
}

TEST(ONNX, InputsMustBeSetInOrderAndCompletely) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::test_two_inputs_model()), 0);
    float a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
    // Input 1 is refused while input 0 has not been set.
    auto c = kvtest::capture([&] { EXPECT_EQ(net.set_input_tensor(1, b), 1); });
    EXPECT_NE(c.err.find("INPUT TENSORS MUST BE SET IN ORDER"), std::string::npos);

    ASSERT_EQ(net.set_input_tensor(0, a), 0);
    // Only one of the two inputs is set, so the run is refused instead of using a missing tensor.
    c = kvtest::capture([&] { EXPECT_EQ(net.run(), 1); });
    EXPECT_NE(c.err.find("INPUT TENSOR(S) NOT SET"), std::string::npos);

    // The failed run discarded the inputs: index 0 is accepted again.
    ASSERT_EQ(net.set_input_tensor(0, a), 0);
    ASSERT_EQ(net.set_input_tensor(1, b), 0);
    ASSERT_EQ(net.run(), 0);
    float* sum = nullptr;
    ASSERT_EQ(net.get_output_tensor(0, sum), 0);
    // The network adds its inputs element by element: 4 + 40 = 44.
    EXPECT_FLOAT_EQ(sum[3], 44.0f);

    // reset drops the inputs set so far but keeps the outputs.
    ASSERT_EQ(net.set_input_tensor(0, a), 0);
    net.reset();
    ASSERT_EQ(net.set_input_tensor(0, b), 0);
    float* again = nullptr;
    ASSERT_EQ(net.get_output_tensor(0, again), 0);
    // The value is still 1 + 10 = 11 from the last successful run, since setting inputs and
    // calling reset() leave its outputs alone.
    EXPECT_FLOAT_EQ(again[0], 11.0f);
}

TEST(ONNX, OutputBeforeAnyRunIsOutOfRange) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::test_identity_float_model()), 0);
    float* data = nullptr;
    // Outputs exist only after a run, so until then even index 0 is out of range.
    auto c = kvtest::capture([&] { EXPECT_EQ(net.get_output_tensor(0, data), 1); });
    EXPECT_NE(c.err.find("OUTPUT TENSOR INDEX OUT OF RANGE"), std::string::npos);
}

TEST(ONNX, OpenDimensionCountsAsOneUntilOverridden) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::test_open_dim_model()), 0);
    std::vector<unsigned> shape;
    net.get_input_tensor_shape(0, shape);
    // The first dimension is open in the model and is reported as 1, which makes the element count
    // 1 * 4 = 4.
    EXPECT_EQ(shape, (std::vector<unsigned>{1, 4}));
    size_t size = 0;
    net.get_input_tensor_size(0, size);
    EXPECT_EQ(size, 4u);

    // Neither refused override, the empty shape or the unknown index 3, may alter the network; the
    // valid one below must still work.
    auto c = kvtest::capture([&] { EXPECT_EQ(net.override_input_tensor_shape(0, {}), 1); });
    EXPECT_NE(c.err.find("INPUT TENSOR SHAPE IS EMPTY"), std::string::npos);
    EXPECT_EQ(net.override_input_tensor_shape(3, {1, 2}), 1);

    ASSERT_EQ(net.override_input_tensor_shape(0, {3, 4}), 0);
    // The override to 3 x 4 also changes the reported size, to 12 elements, and that is how many
    // floats the input buffer must supply.
    net.get_input_tensor_size(0, size);
    EXPECT_EQ(size, 12u);
    std::vector<float> in(12);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    ASSERT_EQ(net.set_input_tensor(0, in.data()), 0);
    ASSERT_EQ(net.run(), 0);
    float* out = nullptr;
    ASSERT_EQ(net.get_output_tensor(0, out), 0);
    // The last element is checked because it belongs to the third row, which exists only with the
    // override; its input 11 comes back as 22.
    EXPECT_FLOAT_EQ(out[11], 22.0f);
}

TEST(ONNX, UnsupportedProviderIsRefusedBeforeDecrypting) {
    // The cast makes a provider value that the wrapper does not support. The constructor accepts
    // it, and the refusal is expected from init().
    KVONNXAPI net(KV_ONNX, static_cast<KVONNXProvider>(1));
    auto c = kvtest::capture([&] { EXPECT_EQ(net.init(models::test_identity_float_model()), 1); });
    EXPECT_NE(c.err.find("UNSUPPORTED ONNX EXECUTION PROVIDER SPECIFIED"), std::string::npos);
    EXPECT_NE(c.err.find("UNABLE TO RESOLVE ONNX EXECUTION PROVIDER SPECIFIED"), std::string::npos);
    EXPECT_EQ(c.err.find("Decryption"), std::string::npos);
}

TEST(ONNX, UndecryptableModelFailsInit) {
    EncryptedModel broken = models::test_identity_float_model();
    // Only this copy of the descriptor changes; the embedded arrays stay as they are. With no
    // ciphertext the AES step has no final block to check, so the decryption fails.
    broken.data_length = 0;
    KVONNXAPI net;
    auto c = kvtest::capture([&] { EXPECT_EQ(net.init(broken), 1); });
    EXPECT_NE(c.err.find("MODEL DECRYPTION FAILED"), std::string::npos);
    size_t n = 0;
    // After a failed init() the wrapper has no model to describe, so the query returns 1 as well.
    // The capture keeps its message out of the test output.
    kvtest::capture([&] { EXPECT_EQ(net.get_ninputs(n), 1); });
}

TEST(ONNXSessionPool, WrappersOfOneModelShareOneSession) {
    // Used as the measure for the memory limit below: growth must stay under half of it,
    // 10,000,000 bytes, whereas four separate copies would add about 80,000,000.
    const size_t modelBytes = 20'000'000;
    std::weak_ptr<Ort::Session> first;
    {
        std::vector<std::unique_ptr<KVONNX>> nets;
        nets.push_back(std::make_unique<KVONNX>(KV_ONNX_PROVIDER_CPU));
        ASSERT_EQ(nets.back()->init(models::test_big_gather_model()), 0);
        // Measured after the first init(), so the one needed copy of the table and the start-up
        // cost of the runtime are not counted as growth.
        const size_t afterFirst = residentBytes();
        for (int i = 0; i < 4; ++i) {
            nets.push_back(std::make_unique<KVONNX>(KV_ONNX_PROVIDER_CPU));
            ASSERT_EQ(nets.back()->init(models::test_big_gather_model()), 0);
        }
        const size_t grown = residentBytes() - afterFirst;
        for (auto& n : nets) EXPECT_EQ(n->getSession().get(), nets[0]->getSession().get());
        // Four more wrappers reuse the first session: far less than one more copy of the table.
        EXPECT_LT(grown, modelBytes / 2) << "resident memory grew by " << grown;
        // A weak pointer observes the session without keeping it alive, so it can tell below
        // whether the wrappers were its last owners.
        first = nets[0]->getSession();

        std::int64_t index = 123456;
        ASSERT_EQ(nets[4]->set_input_tensor(0, &index), 0);
        ASSERT_EQ(nets[4]->run(), 0);
        float* y = nullptr;
        ASSERT_EQ(nets[4]->get_output_tensor(0, y), 0);
        // The table entry at an index holds the index itself. A float represents 123456 exactly,
        // as it does whole numbers up to 16,777,216.
        EXPECT_FLOAT_EQ(*y, 123456.0f);
    }
    // The last holder is gone, so the session is gone; the next init makes a new one.
    EXPECT_TRUE(first.expired());
    KVONNX again(KV_ONNX_PROVIDER_CPU);
    ASSERT_EQ(again.init(models::test_big_gather_model()), 0);
    // The new session is only checked for existence. Its address proves nothing, since the
    // allocator may reuse the old one.
    EXPECT_NE(again.getSession(), nullptr);
}

TEST(ONNXSessionPool, ConcurrentInitialisationStillSharesOneSession) {
    std::vector<std::unique_ptr<KVONNX>> nets;
    // All the wrappers are created before the first thread starts, because the threads hold
    // references to the vector's elements and a reallocation would invalidate them.
    for (int i = 0; i < 4; ++i) nets.push_back(std::make_unique<KVONNX>(KV_ONNX_PROVIDER_CPU));
    std::vector<std::thread> threads;
    for (auto& n : nets) threads.emplace_back([&n] { EXPECT_EQ(n->init(models::test_two_inputs_model()), 0); });
    // The sessions are compared only after every thread has been joined, so no init() is still
    // running while they are read.
    for (auto& t : threads) t.join();
    for (auto& n : nets) EXPECT_EQ(n->getSession().get(), nets[0]->getSession().get());
}

TEST(ONNXSessionPool, NullOrEmptyBytesAreRefused) {
    // The runtime's API must be set up first, because constructing SessionOptions already calls
    // into it.
    ensureOrtApi();
    Ort::SessionOptions options;
    // Each call breaks one condition only: a null pointer with a valid length here, a valid
    // pointer with length zero below.
    EXPECT_THROW(KVONNXSessionPool::getInstance().getSession(nullptr, 10, options), std::invalid_argument);
    const unsigned char b = 0;
    EXPECT_THROW(KVONNXSessionPool::getInstance().getSession(&b, 0, options), std::invalid_argument);
}

// Every face slot initialises the same networks: an embedded model is decrypted and hashed once,
// and later wrappers find its session without touching the model again. Once the session has
// gone, the model is decrypted again, but its hash is remembered.
TEST(ONNXSessionPool, AnEmbeddedModelIsDecryptedAndHashedOnceWhileItsSessionLives) {
    KVONNXSessionPool& pool = KVONNXSessionPool::getInstance();
    std::vector<std::unique_ptr<KVONNX>> nets;
    nets.push_back(std::make_unique<KVONNX>(KV_ONNX_PROVIDER_CPU));
    ASSERT_EQ(nets.back()->init(models::test_two_inputs_model()), 0);
    // Taken after the first init(), which may itself decrypt and hash, so the loop that follows
    // must leave both counts exactly where they are.
    const size_t decrypted = KVResource::decryptions(), hashed = pool.hashesComputed();
    for (int i = 0; i < 4; ++i) {
        nets.push_back(std::make_unique<KVONNX>(KV_ONNX_PROVIDER_CPU));
        ASSERT_EQ(nets.back()->init(models::test_two_inputs_model()), 0);
        EXPECT_EQ(nets.back()->getSession().get(), nets[0]->getSession().get());
    }
    EXPECT_EQ(KVResource::decryptions(), decrypted);
    EXPECT_EQ(pool.hashesComputed(), hashed);

    // The shared wrapper runs like the first one.
    float a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
    ASSERT_EQ(nets[4]->set_input_tensor(0, a), 0);
    ASSERT_EQ(nets[4]->set_input_tensor(1, b), 0);
    ASSERT_EQ(nets[4]->run(), 0);
    float* sum = nullptr;
    ASSERT_EQ(nets[4]->get_output_tensor(0, sum), 0);
    // Third element of the sum: 3 + 30 = 33. The wrapper used here is the last one made, which
    // took over the existing session.
    EXPECT_FLOAT_EQ(sum[2], 33.0f);

    std::weak_ptr<Ort::Session> gone = nets[0]->getSession();
    nets.clear();
    // An ASSERT, because the counts below mean something only if the old session has really been
    // released.
    ASSERT_TRUE(gone.expired());
    KVONNX again(KV_ONNX_PROVIDER_CPU);
    ASSERT_EQ(again.init(models::test_two_inputs_model()), 0);
    // The pool does not keep the plaintext, so a new session costs one more decryption. The hash
    // count stays the same, which shows that the hash is looked up by the resource's identity.
    EXPECT_EQ(KVResource::decryptions(), decrypted + 1) << "the session had gone: the model is decrypted again";
    EXPECT_EQ(pool.hashesComputed(), hashed) << "its hash is remembered";
    ASSERT_EQ(again.set_input_tensor(0, a), 0);
    ASSERT_EQ(again.set_input_tensor(1, b), 0);
    ASSERT_EQ(again.run(), 0);
}

// Memory the caller filled may change between two inits: such a model is decrypted and hashed
// every time, and still shares the session of identical bytes.
TEST(ONNXSessionPool, AModelInTheCallersMemoryIsDecryptedAndHashedEveryTime) {
    KVONNXSessionPool& pool = KVONNXSessionPool::getInstance();
    // Stays alive throughout the loop, so that its session is there for the copies to share.
    KVONNX embedded(KV_ONNX_PROVIDER_CPU);
    ASSERT_EQ(embedded.init(models::test_open_dim_model()), 0);
    HeapModel copy(models::test_open_dim_model());
    for (int i = 1; i <= 2; ++i) {
        // The counts are read anew in each round, so each init() must add exactly one decryption
        // and one hash of its own.
        const size_t decrypted = KVResource::decryptions(), hashed = pool.hashesComputed();
        KVONNX net(KV_ONNX_PROVIDER_CPU);
        ASSERT_EQ(net.init(copy.model), 0);
        EXPECT_EQ(KVResource::decryptions(), decrypted + 1) << "init " << i;
        EXPECT_EQ(pool.hashesComputed(), hashed + 1) << "init " << i;
        // The session is the same although the addresses differ, so sharing depends on the content
        // of the model and not on where it lies.
        EXPECT_EQ(net.getSession().get(), embedded.getSession().get()) << "init " << i;
    }
    // A copy changed in place is read afresh: a broken ciphertext fails.
    copy.data[copy.data.size() - 17] ^= 0xFF;
    // The changed byte, 17 from the end, is the last one of the second-to-last 16-byte block. In
    // CBC it is XORed into the last plaintext byte, which holds the padding length. A valid length
    // of 1 to 16 then becomes 239 to 254, so the padding check is sure to fail.
    KVONNX broken(KV_ONNX_PROVIDER_CPU);
    auto c = kvtest::capture([&] { EXPECT_EQ(broken.init(copy.model), 1); });
    EXPECT_NE(c.err.find("MODEL DECRYPTION FAILED"), std::string::npos);
}

// The record counts, for each run, the runs of any session under way as it began (itself
// included), so that a measurement can tell how many networks ran side by side.
TEST(ONNXTrace, CountsTheRunsUnderWayAsEachBegins) {
    KVONNX one(KV_ONNX_PROVIDER_CPU), two(KV_ONNX_PROVIDER_CPU);
    ASSERT_EQ(one.init(models::test_identity_float_model()), 0);
    ASSERT_EQ(two.init(models::test_two_inputs_model()), 0);
    const std::vector<std::string> none;
    const std::vector<Ort::Value> no_inputs;
    // Records the start of a run without running the network, so the test decides exactly which
    // runs overlap. A true result must be paired with a call to ran().
    auto begin = [&](const KVONNX& net) {
        return onnx_trace::record(net.getSession(), net.getModelData(), none, none, no_inputs);
    };
    onnx_trace::start(0);
    ASSERT_TRUE(begin(one));  // 1 under way
    ASSERT_TRUE(begin(one));  // 2
    // Ends one of the two runs of `one`; the other is still under way when `two` begins, which
    // makes 2 at once.
    onnx_trace::ran(one.getSession(), 0.0);
    ASSERT_TRUE(begin(two));  // 2
    onnx_trace::ran(two.getSession(), 0.0);
    onnx_trace::ran(one.getSession(), 0.0);
    const auto record = onnx_trace::stop();
    // An ASSERT, since the entries are indexed next. There is one entry for each session, in the
    // order of their first runs.
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].runs, 2u);
    // The field is a sum over the session's runs: `one` began with 1 and then 2 under way, which
    // gives 3, while `two` began once with 2. Dividing by `runs` gives the average, here 1.5 and
    // 2.
    EXPECT_EQ(record[0].runs_at_once, 3u);
    EXPECT_EQ(record[1].runs, 1u);
    EXPECT_EQ(record[1].runs_at_once, 2u);
    // Once the record has ended a run is not counted (and is not to be reported as ended).
    EXPECT_FALSE(begin(one));
}

// A run the runtime refuses still ends in the record: the next run begins alone.
TEST(ONNXTrace, AFailedRunEndsInTheRecord) {
    KVONNX net(KV_ONNX_PROVIDER_CPU);
    ASSERT_EQ(net.init(models::test_two_inputs_model()), 0);
    float a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
    onnx_trace::start(0);
    // 2 x 2 holds four elements like the expected 1 x 4, so the input buffer is large enough and
    // the refusal comes from the runtime during the run.
    ASSERT_EQ(net.override_input_tensor_shape(0, {2, 2}), 0);  // not the shape the network takes
    ASSERT_EQ(net.set_input_tensor(0, a), 0);
    ASSERT_EQ(net.set_input_tensor(1, b), 0);
    auto c = kvtest::capture([&] { EXPECT_EQ(net.run(), 1); });
    EXPECT_NE(c.err.find("MODEL INFERENCE"), std::string::npos);
    // The right shape is restored, and both inputs are set again because a failed run discards
    // them.
    ASSERT_EQ(net.override_input_tensor_shape(0, {1, 4}), 0);
    ASSERT_EQ(net.set_input_tensor(0, a), 0);
    ASSERT_EQ(net.set_input_tensor(1, b), 0);
    ASSERT_EQ(net.run(), 0);
    const auto record = onnx_trace::stop();
    ASSERT_EQ(record.size(), 1u);
    // Both runs count, the refused one included. Had that one stayed open, the second would have
    // begun with 2 under way and the sum would be 3 instead of 2.
    EXPECT_EQ(record[0].runs, 2u);
    EXPECT_EQ(record[0].runs_at_once, 2u) << "each of the two runs began alone";
}
