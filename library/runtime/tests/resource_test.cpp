/*
 * Checks how the embedded models are decrypted and what a failure leaves behind, then the digests,
 * the zeroing vector, the platform names and the table cache. The decryption failures replace one
 * input of a valid model, so each stops at a chosen stage: loading the key, unwrapping the data
 * key, or finalising. The tests tell these stages apart by log text, reading warnings from
 * standard output and errors from standard error. The first test and the library scan also read
 * model files from disk, at paths given by macros.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "kv_models.h"
#include "runtime/KVLog.h"
#include "runtime/KVPlatformAPI.h"
#include "runtime/KVResource.h"
#include "runtime/KVResourceAPI.h"
#include "runtime/KVResourceCache.h"

namespace tvk {
// Reaches the private digest helper that the session pool and re-identification use.
class KVResourceTestAccess {
public:
    // Element size and count are passed separately, so the digest covers es * n bytes; 0 means
    // success.
    static int sha(const void* d, size_t es, size_t n, std::string& hex) {
        return KVResourceAPI::getSha256OfData(d, es, n, hex);
    }
};
}  // namespace tvk

using namespace tvk;

namespace {
std::vector<unsigned char> readFile(const std::string& path) {
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // trust a comparison.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string publicKeyPem() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The memory belongs to the BIO and has no terminator: the string is built with the length,
    // before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}
}  // namespace

TEST(Resource, EmbeddedModelDecryptsToTheOriginalBytes) {
    DecryptedModel plain;
    ASSERT_TRUE(KVResourceAPI::decrypt_buffer(models::face_detection_model(), plain));
    const auto original = readFile(std::string(KV_MODEL_DIR) + "/face_detection_yunet_2026may.onnx");
    // Must stop the test on a mismatch, because std::equal below reads original.size() bytes from
    // the plain buffer.
    ASSERT_EQ(plain.length, original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), plain.data.get()));
    EXPECT_EQ(models::face_detection_wrapped_key_length(), 128u);
    EXPECT_NE(models::face_detection_data_length(), original.size());  // padded ciphertext
}

TEST(Resource, TamperedCiphertextFailsInFinalisation) {
    EncryptedModel m = models::face_detection_model();
    // The model holds pointers to the built-in bytes, so the tampering works on a copy. The last
    // block takes the final 16 bytes, which makes size - 17 the last byte of the block before it.
    // In CBC the flip carries over to the padding length: 0x05 becomes 0xFA, and no length from 1
    // to 16 stays within range.
    std::vector<unsigned char> data(m.data, m.data + m.data_length);
    // Flipping the last byte of the next-to-last block flips the padding length byte.
    data[data.size() - 17] ^= 0xFF;
    m.data = data.data();
    // The buffer and the length start out set, so the checks below show that a failure in
    // finalisation clears both.
    std::unique_ptr<unsigned char[]> out(new unsigned char[4]);
    size_t length = 99;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = KVResourceAPI::decrypt_buffer(m.key_pem, m.wrapped_key, m.wrapped_key_length, m.data, m.data_length,
                                                  out, &length);
    // Both captures end before the checks, so that a failed expectation is printed and not
    // swallowed.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warn = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(warn.find("Could not finalise decryption (length"), std::string::npos);
    EXPECT_NE(err.find("Decryption failed!"), std::string::npos);
}

TEST(Resource, EmptyDataFailsInFinalisation) {
    EncryptedModel m = models::face_detection_model();
    // With no ciphertext there is no last block to take padding from; the call must fail and not
    // report an empty model as success.
    std::unique_ptr<unsigned char[]> out;
    size_t length = 5;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        KVResourceAPI::decrypt_buffer(m.key_pem, m.wrapped_key, m.wrapped_key_length, m.data, 0, out, &length));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not finalise decryption"), std::string::npos);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(Resource, WrongWrappedKeyCannotBeUnwrapped) {
    EncryptedModel m = models::face_detection_model();
    // A well-formed wrapped key, but made for another model's key pair, so the failure comes from
    // unwrapping and not from a malformed input.
    EncryptedModel other = models::audio_voice_model();
    std::unique_ptr<unsigned char[]> out;
    size_t length = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KVResourceAPI::decrypt_buffer(m.key_pem, other.wrapped_key, other.wrapped_key_length, m.data,
                                               m.data_length, out, &length));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warn = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("Failed to decrypt data"), std::string::npos);
    EXPECT_NE(warn.find("Could not decrypt key!"), std::string::npos);
    EXPECT_NE(err.find("Decryption failed!"), std::string::npos);
    EXPECT_EQ(out, nullptr);
}

TEST(Resource, PublicKeyPemIsRefusedAndOutputUntouched) {
    const std::string pem = publicKeyPem();
    EncryptedModel m = models::face_detection_model();
    // This refusal comes before the output is touched, unlike the finalisation failures, which
    // reset it. The saved pointer shows that the buffer was not even replaced by an equal one.
    std::unique_ptr<unsigned char[]> out(new unsigned char[3]{1, 2, 3});
    unsigned char* before = out.get();
    size_t length = 3;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KVResourceAPI::decrypt_buffer(reinterpret_cast<const unsigned char*>(pem.c_str()), m.wrapped_key,
                                               m.wrapped_key_length, m.data, m.data_length, out, &length));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warn = testing::internal::GetCapturedStdout();
    EXPECT_NE(warn.find("RSA Private Key object could not be loaded!"), std::string::npos);
    EXPECT_NE(err.find("Decryption failed!"), std::string::npos);
    EXPECT_EQ(out.get(), before);
    EXPECT_EQ(length, 3u);
}

TEST(Resource, Sha256AsLowerCaseHex) {
    std::string hex;
    // A count of zero hashes no bytes and still succeeds.
    ASSERT_EQ(KVResourceTestAccess::sha("", 1, 0, hex), 0);
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(KVResourceAPI::getSha256("abc", hex), 0);
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The digest depends on the raw bytes and not on how they are divided: 2 elements of 4 bytes
    // and 8 elements of 1 byte must agree.
    const float values[2] = {1.0f, -2.0f};
    std::string a, b;
    KVResourceTestAccess::sha(values, sizeof(float), 2, a);
    KVResourceTestAccess::sha(reinterpret_cast<const char*>(values), 1, sizeof values, b);
    EXPECT_EQ(a, b);
}

TEST(Resource, AutoCleanseVectorZeroesOnResize) {
    AutoCleanseVector<char> v(4);
    // Filled with a non-zero value first, because resize must clear the old elements too, where
    // std::vector would keep them.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 'a';
    v.resize(8);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], 0);
}

TEST(Platform, NamesAndThisBuild) {
    KVPlatformAPI p;
    EXPECT_EQ(p.getPlatformType(), KV_PLATFORM_LINUX_X64);
    EXPECT_EQ(p.getPlatformName(KV_PLATFORM_LINUX_X64), "linux-x64");
    // The numbers are cast on purpose: they tie each name to its numeric value, and 0 and 9 show
    // that values outside the known ones give "unknown".
    EXPECT_EQ(p.getPlatformName(static_cast<KVPlatformType>(8)), "windows-x64");
    EXPECT_EQ(p.getPlatformName(static_cast<KVPlatformType>(6)), "android-arm64-v8a");
    EXPECT_EQ(p.getPlatformName(static_cast<KVPlatformType>(0)), "unknown");
    EXPECT_EQ(p.getPlatformName(static_cast<KVPlatformType>(9)), "unknown");
}

TEST(Resource, SharedLibraryHoldsNoPlaintextModelBytes) {
    const auto lib = readFile(KV_LIBRARY_FILE);
    // Guards against a search that passes because the library could not be read.
    ASSERT_GT(lib.size(), 100000u);
    std::stringstream list(KV_PLAIN_MODEL_FILES);
    std::string path;
    int checked = 0;
    while (std::getline(list, path, '|')) {
        if (path.empty()) continue;
        const auto model = readFile(path);
        // The search below uses the first 64 bytes, so a shorter or unreadable model would put the
        // end iterator out of range.
        ASSERT_GE(model.size(), 64u) << path;
        auto it = std::search(lib.begin(), lib.end(), model.begin(), model.begin() + 64);
        EXPECT_EQ(it, lib.end()) << "plaintext of " << path << " found in the library";
        ++checked;
    }
    // An empty list would otherwise pass without having compared anything.
    EXPECT_GE(checked, 2);
}

// While an engine initialises, every face slot reads the same tables: inside a scope each embedded
// table is decrypted once; outside one, and for tables in the caller's memory, every read decrypts.
TEST(ResourceCache, AnEmbeddedTableIsDecryptedOncePerScope) {
    const EncryptedModel table = models::emotion_zones_model();
    std::string first;
    ASSERT_TRUE(KVResourceCache::decryptText(table, first));
    ASSERT_FALSE(first.empty());
    auto readTimes = [&](int n) {
        // The counter is compared with its earlier value, so decryptions made by other tests do
        // not matter.
        const size_t before = KVResource::decryptions();
        for (int i = 0; i < n; ++i) {
            std::string text;
            EXPECT_TRUE(KVResourceCache::decryptText(table, text));
            EXPECT_EQ(text, first);
        }
        return KVResource::decryptions() - before;
    };
    EXPECT_EQ(readTimes(3), 3u) << "no scope";
    {
        KVResourceCache::Scope init;
        EXPECT_EQ(readTimes(3), 1u) << "in a scope";
        {
            // The nested scope finds the table the outer one holds, and its end must not drop that
            // table.
            KVResourceCache::Scope nested;
            EXPECT_EQ(readTimes(2), 0u) << "in a nested scope";
        }
        EXPECT_EQ(readTimes(2), 0u) << "the outer scope still holds it";

        // A copy in the caller's memory, changed between reads, is read as it is now.
        std::vector<unsigned char> data(table.data, table.data + table.data_length);
        EncryptedModel copy = table;
        copy.data = data.data();
        std::string text;
        EXPECT_TRUE(KVResourceCache::decryptText(copy, text));
        EXPECT_EQ(text, first);
        // The address and length stay the same and only the content changes, so an answer kept
        // from the read above would wrongly succeed here.
        data[data.size() - 17] ^= 0xFF;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(KVResourceCache::decryptText(copy, text));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(readTimes(2), 2u) << "the scope has ended: nothing is kept";
}
