/*
 * Decrypts resources that carry their own wrapped key, and computes SHA-256 digests as hex text.
 * An RSA private key unwraps the key material, PBKDF2 with SHA-512 stretches that into an AES-256
 * key and an IV, and AES-256-CBC then decrypts the data. The static entry points of KVResourceAPI
 * pass the call to one shared KVResource, whose inner routine returns a numeric code that the
 * outer call reduces to true or false. The calls share only a counter of attempts; key material
 * stays in buffers that wipe themselves. Failures after the argument check also empty OpenSSL's
 * error queue.
 */
#include "runtime/KVResource.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kv_resource_params.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

namespace {
const char* const TAG = "KV.Resource";

// Relaxed order is enough, because the count publishes no other data; it only has to lose no
// increment.
std::atomic<size_t> g_decryptions{0};

// Turns the hex text into bytes, two digits at a time: "0aff" gives 0x0a and 0xff. The bound i + 1
// < size leaves out a single digit at the end of an odd-length text.
std::vector<unsigned char> saltBytes() {
    std::vector<unsigned char> salt;
    const std::string hex = resource_params::kSaltHex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        salt.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return salt;
}
}  // namespace

// OPENSSL_cleanse is used instead of memset because a compiler may drop a memset on memory that is
// about to be freed.
void cleanseMemory(void* data, size_t length) { OPENSSL_cleanse(data, length); }

// Parses PEM text into a key that the caller owns and must free with EVP_PKEY_free. Returns null
// when the text does not parse.
EVP_PKEY* KVResource::createRSA3(const unsigned char* pem, bool public_key) const {
    // The length -1 makes OpenSSL measure the text with strlen, so `pem` must end in a NUL. The
    // BIO reads the caller's memory without copying it, which is fine here because it is freed
    // before the return.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (!bio) {
        KV_ERROR(TAG, "Failed to create key BIO");
        return nullptr;
    }
    EVP_PKEY* key = public_key ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)
                               : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

// Unwraps the key material with PKCS#1 v1.5 padding. The first EVP_PKEY_decrypt call has no output
// buffer and only reports an upper bound for the size; the second one decrypts. The single exit at
// the end frees the context on each path.
bool KVResource::decrypt_buffer_with_rsa(EVP_PKEY* key, const unsigned char* wrapped, size_t wrapped_length,
                                         AutoCleanseVector<char>& material, size_t* material_length) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) {
        KV_ERROR(TAG, "Failed to create EVP_PKEY_CTX");
        return false;
    }
    bool ok = false;
    size_t size = 0;
    if (EVP_PKEY_decrypt_init(ctx) <= 0) {
        KV_ERROR(TAG, "Failed to initialize RSA decryption");
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        KV_ERROR(TAG, "Failed to set RSA padding");
    } else if (EVP_PKEY_decrypt(ctx, nullptr, &size, wrapped, wrapped_length) <= 0) {
        KV_ERROR(TAG, "Failed to determine output buffer size");
    } else {
        // The extra byte holds the closing zero. With a 2048-bit key the bound is 256, so 257
        // bytes are needed, which is what the caller has already allocated for a 256-byte wrapped
        // key. A resize here also changes the password length that the caller derives from
        // material.size().
        if (material.size() < size + 1) material.resize(size + 1);
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(material.data()), &size, wrapped, wrapped_length) <=
            0) {
            KV_ERROR(TAG, "Failed to decrypt data");
        } else {
            // `size` now holds the true length, which is at most the bound, so this index lies
            // inside the buffer.
            material[size] = 0;
            *material_length = size;
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int KVResource::KV_DECRYPT_BUFFER_IN_MEMORY(const unsigned char* key_pem, const unsigned char* wrapped_key,
                                            size_t wrapped_length, const unsigned char* data, size_t data_length,
                                            std::unique_ptr<unsigned char[]>& out, size_t* out_length) const {
    // Counted before the arguments are checked, so refused and failed calls count as attempts too.
    g_decryptions.fetch_add(1, std::memory_order_relaxed);
    // Null data is accepted only with length zero. Returns from here down to the allocation of the
    // output leave `out` and `*out_length` as the caller passed them.
    if (!key_pem || !wrapped_key || !out_length || (!data && data_length > 0)) {
        KV_WARN(TAG, "RSA Private Key object could not be loaded!");
        return -1;
    }
    EVP_PKEY* key = createRSA3(key_pem, false);
    if (!key) {
        KV_WARN(TAG, "RSA Private Key object could not be loaded!");
        // OpenSSL queues errors per thread; entries left behind could be taken for the failure of
        // a later, unrelated call.
        clear_error_state();
        return -1;
    }
    // Frees the key on every return below, including the early ones.
    struct KeyGuard {
        EVP_PKEY* k;
        ~KeyGuard() { EVP_PKEY_free(k); }
    } keyGuard{key};

    AutoCleanseVector<char> material(wrapped_length + 1);
    size_t materialLength = 0;
    if (!decrypt_buffer_with_rsa(key, wrapped_key, wrapped_length, material, &materialLength)) {
        KV_WARN(TAG, "Could not decrypt key!");
        clear_error_state();
        return 255;
    }

    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const int keyLength = EVP_CIPHER_key_length(cipher);
    const int ivLength = EVP_CIPHER_iv_length(cipher);
    AutoCleanseVector<unsigned char> aesKey(static_cast<size_t>(keyLength));
    AutoCleanseVector<unsigned char> iv(static_cast<size_t>(ivLength));
    {
        // The inner block ends the life of the derived bytes as soon as they are split, and their
        // destructor wipes them. There are 48 of them: the first 32 become the key and the last 16
        // the IV.
        AutoCleanseVector<unsigned char> derived(static_cast<size_t>(keyLength + ivLength));
        const std::vector<unsigned char> salt = saltBytes();
        // The password is the unwrapped key followed by zeros up to the wrapped length.
        const size_t passwordLength = material.size() - 1;
        // Password length, salt, iteration count and hash must all match those used for
        // encryption, or a different key comes out. A 32-byte secret in a 256-byte wrapped key
        // gives a 256-byte password whose last 224 bytes are zero.
        if (PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(passwordLength), salt.data(),
                              static_cast<int>(salt.size()), resource_params::kIterations, EVP_sha512(),
                              static_cast<int>(derived.size()), derived.data()) != 1) {
            KV_WARN(TAG, "Could not decrypt key!");
            clear_error_state();
            return 255;
        }
        std::memcpy(aesKey.data(), derived.data(), static_cast<size_t>(keyLength));
        std::memcpy(iv.data(), derived.data() + keyLength, static_cast<size_t>(ivLength));
    }
    // The key material is not needed beyond this point, so it is wiped now instead of at the
    // return.
    material.wipe();

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        KV_WARN(TAG, "Could not create EVP Cipher Context!");
        clear_error_state();
        return 255;
    }
    struct CtxGuard {
        EVP_CIPHER_CTX* c;
        ~CtxGuard() { EVP_CIPHER_CTX_free(c); }
    } ctxGuard{ctx};
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, aesKey.data(), iv.data()) != 1) {
        KV_WARN(TAG, "Could not initialise decryption!");
        clear_error_state();
        return 255;
    }
    EVP_CIPHER_CTX_set_key_length(ctx, keyLength);

    // CBC output is not longer than its ciphertext, so data_length bytes suffice. At least one
    // byte is allocated, so that the pointer is valid for empty data as well.
    out.reset(new unsigned char[data_length > 0 ? data_length : 1]());
    int updateLength = 0;
    if (EVP_DecryptUpdate(ctx, out.get(), &updateLength, data, static_cast<int>(data_length)) != 1) {
        KV_WARN(TAG, "Could not decrypt buffer!");
        clear_error_state();
        *out_length = 0;
        out.reset();
        return 254;
    }
    *out_length = static_cast<size_t>(updateLength);
    int finalLength = 0;
    // The update step holds back the last block until its padding can be checked here. For 48
    // bytes of ciphertext it delivers 32, and this call adds 0 to 15 more. Empty data has no block
    // to check and so fails with 253.
    if (EVP_DecryptFinal_ex(ctx, out.get() + updateLength, &finalLength) != 1) {
        KV_WARN(TAG, "Could not finalise decryption (length %d)!", finalLength);
        clear_error_state();
        // The update step may already have written plaintext, so the buffer is wiped before it is
        // released.
        cleanseMemory(out.get(), data_length);
        *out_length = 0;
        out.reset();
        return 253;
    }
    *out_length += static_cast<size_t>(finalLength);
    return 0;
}

bool KVResource::decrypt_buffer(const unsigned char* key_pem, const unsigned char* wrapped_key, size_t wrapped_length,
                                const unsigned char* data, size_t data_length, std::unique_ptr<unsigned char[]>& out,
                                size_t* out_length) const {
    const int code =
        KV_DECRYPT_BUFFER_IN_MEMORY(key_pem, wrapped_key, wrapped_length, data, data_length, out, out_length);
    if (code != 0) {
        KV_ERROR(TAG, "Decryption failed!");
        return false;
    }
    return true;
}

void KVResource::clear_error_state() const { ERR_clear_error(); }

size_t KVResource::decryptions() { return g_decryptions.load(std::memory_order_relaxed); }

KVResourceAPI::KVResourceAPI() : resource_(std::make_unique<KVResource>()) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete
// KVResource type, which the header only declares.
KVResourceAPI::~KVResourceAPI() = default;

bool KVResourceAPI::decrypt_buffer(const unsigned char* key_pem, const unsigned char* wrapped_key,
                                   size_t wrapped_length, const unsigned char* data, size_t data_length,
                                   std::unique_ptr<unsigned char[]>& out, size_t* out_length) {
    // Built once, on the first call; the language makes concurrent first callers wait for it. The
    // working buffers of a decryption are local to the call.
    static const KVResource resource;
    return resource.decrypt_buffer(key_pem, wrapped_key, wrapped_length, data, data_length, out, out_length);
}

void KVResourceAPI::clear_error_state() { ERR_clear_error(); }

// Hashes element_size * element_count bytes. `hex` is assigned only on success, so after a failure
// it keeps its old value.
int KVResourceAPI::getSha256OfData(const void* data, const size_t& element_size, const size_t& element_count,
                                   std::string& hex) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) {
        KV_WARN(TAG, "SHA256: Failed to create EVP_MD_CTX");
        return KV_FAILURE;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    int code = 0;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        KV_WARN(TAG, "SHA256: Failed to initialize digest");
        code = 1;
    } else if (EVP_DigestUpdate(ctx, data, element_size * element_count) != 1) {
        KV_WARN(TAG, "SHA256: Failed to update digest");
        code = 1;
    } else if (EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) {
        KV_WARN(TAG, "SHA256: Failed to finalize digest");
        code = 1;
    }
    EVP_MD_CTX_free(ctx);
    if (code != 0) return code;
    static const char* digits = "0123456789abcdef";
    // Each byte becomes two lower-case digits, high half first: 0xa7 is written as "a7", and the
    // 32-byte digest as 64 characters.
    std::string text(digestLength * 2, '0');
    for (unsigned i = 0; i < digestLength; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    hex = std::move(text);
    return 0;
}

}  // namespace tvk
