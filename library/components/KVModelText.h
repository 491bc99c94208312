#pragma once

#include <string>

#include "runtime/KVResourceCache.h"

namespace tvk {

// Decrypts an embedded text table. The plaintext lives only in the returned string (and, while an
// engine initialises, in the runtime's cache of tables, wiped at the end of the initialisation).
inline bool decrypt_text_resource(const EncryptedModel& model, std::string& text) {
    return KVResourceCache::decryptText(model, text);
}

}  // namespace tvk
