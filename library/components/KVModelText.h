#pragma once

#include <string>

#include "runtime/KVResourceAPI.h"

namespace tvk {

// Decrypts an embedded text table. The plaintext lives only in the returned string.
inline bool decrypt_text_resource(const EncryptedModel& model, std::string& text) {
    DecryptedModel plain;
    if (!KVResourceAPI::decrypt_buffer(model, plain) || !plain.data) return false;
    text.assign(reinterpret_cast<const char*>(plain.data.get()), plain.length);
    cleanseMemory(plain.data.get(), plain.length);
    return true;
}

}  // namespace tvk
