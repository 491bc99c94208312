#pragma once

#include <memory>

#include "runtime/KVPlatformAPI.h"
#include "runtime/KVResourceAPI.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tvk {

class KVResource {
public:
    bool decrypt_buffer(const unsigned char* key_pem, const unsigned char* wrapped_key, size_t wrapped_length,
                        const unsigned char* data, size_t data_length, std::unique_ptr<unsigned char[]>& out,
                        size_t* out_length) const;
    void clear_error_state() const;

    // Number of decryptions attempted in this process so far (for diagnostics and tests).
    static size_t decryptions();

    // Inner codes: 0 ok, -1 key not loaded, 255 unwrap or cipher set-up failure,
    // 254 decryption failure, 253 finalisation failure.
    int KV_DECRYPT_BUFFER_IN_MEMORY(const unsigned char* key_pem, const unsigned char* wrapped_key,
                                    size_t wrapped_length, const unsigned char* data, size_t data_length,
                                    std::unique_ptr<unsigned char[]>& out, size_t* out_length) const;

private:
    EVP_PKEY* createRSA3(const unsigned char* pem, bool public_key) const;
    bool decrypt_buffer_with_rsa(EVP_PKEY* key, const unsigned char* wrapped, size_t wrapped_length,
                                 AutoCleanseVector<char>& material, size_t* material_length) const;

    KVPlatformAPI platform_;
};

}  // namespace tvk
