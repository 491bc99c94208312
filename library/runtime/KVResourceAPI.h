/*
 * Declares the public way to decrypt embedded resources and hash data, along with the buffers used
 * for it. A caller fills an EncryptedModel with pointers it keeps ownership of and receives a
 * DecryptedModel that owns its plaintext. The decryption calls are static, so no object is needed.
 * Secret bytes are held in AutoCleanseVector, which relies on cleanseMemory to erase them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/KVExport.h"
#include "runtime/KVPlatformAPI.h"

namespace tvk {

// One encrypted resource compiled into the library. The arrays are static data.
struct EncryptedModel {
    const unsigned char* key_pem = nullptr;      // NUL-terminated PEM text of the RSA private key
    const unsigned char* wrapped_key = nullptr;  // RSA-encrypted key material
    std::uint64_t wrapped_key_length = 0;
    const unsigned char* data = nullptr;  // AES-256-CBC ciphertext
    std::uint64_t data_length = 0;
};

// Owns the plaintext but does not wipe it when destroyed; code that wants it erased must call
// cleanseMemory on it first.
struct DecryptedModel {
    std::unique_ptr<unsigned char[]> data;
    std::uint64_t length = 0;
};

void cleanseMemory(void* data, size_t length);

// A byte buffer that wipes its contents before its storage is released or resized.
template <typename T>
class AutoCleanseVector {
    // cleanseMemory is given size() as a count of bytes, which is right only for one-byte
    // elements.
    static_assert(sizeof(T) == 1, "AutoCleanseVector holds bytes");

public:
    AutoCleanseVector() = default;
    explicit AutoCleanseVector(size_t n) : bytes_(n, T(0)) {}
    // Copying is disabled so that no second copy of the secret arises unnoticed.
    AutoCleanseVector(const AutoCleanseVector&) = delete;
    AutoCleanseVector& operator=(const AutoCleanseVector&) = delete;
    ~AutoCleanseVector() { wipe(); }

    // Unlike std::vector::resize, this keeps no contents: the old bytes are zeroed first, because
    // growing may free the old storage, and the result is all zeros.
    void resize(size_t n) {
        wipe();
        bytes_.resize(n, T(0));
    }
    // Zeroes the bytes but keeps the size, so data() and size() stay valid afterwards.
    void wipe() {
        if (!bytes_.empty()) cleanseMemory(bytes_.data(), bytes_.size());
    }
    T* data() { return bytes_.data(); }
    const T* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    T& operator[](size_t i) { return bytes_[i]; }

private:
    std::vector<T> bytes_;
};

class KVResource;

class KV_EXPORT KVResourceAPI {
public:
    KVResourceAPI();
    ~KVResourceAPI();

    static bool decrypt_buffer(const unsigned char* key_pem, const unsigned char* wrapped_key, size_t wrapped_length,
                               const unsigned char* data, size_t data_length, std::unique_ptr<unsigned char[]>& out,
                               size_t* out_length);

    static bool decrypt_buffer(const EncryptedModel& model, DecryptedModel& result) {
        // A separate size_t is needed because std::uint64_t can be a different type, whose address
        // could not be passed. It starts at 0, so a failed call reports length 0.
        size_t length = 0;
        const bool ok = decrypt_buffer(model.key_pem, model.wrapped_key, model.wrapped_key_length, model.data,
                                       model.data_length, result.data, &length);
        result.length = length;
        return ok;
    }

    static void clear_error_state();

    static int getSha256(const std::string& text, std::string& hex) {
        // Hashes the characters without the closing NUL.
        return getSha256OfData(text.data(), 1, text.size(), hex);
    }

private:
    // Used by the session pool and the re-identification component.
    friend class KVONNXSessionPool;
    friend class KVUserReidentification;
    friend class KVResourceTestAccess;
    static int getSha256OfData(const void* data, const size_t& element_size, const size_t& element_count,
                               std::string& hex);

    std::unique_ptr<KVResource> resource_;
};

}  // namespace tvk
