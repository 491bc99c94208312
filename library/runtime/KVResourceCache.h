#pragma once
// Embedded text tables (uncertainty tables, zone maps, areas of interest, shape models) are read
// by every face slot's components while an engine initialises. Inside an initialisation scope each
// table is decrypted once and handed out as copies; the plaintext kept for that is wiped when the
// last scope ends, so it does not outlive the initialisation.

#include <cstdint>
#include <string>

#include "runtime/KVResourceAPI.h"

namespace tvk {

// What identifies an embedded resource: where its parts lie and how long they are. Memory at an
// address may hold another resource after an image is unloaded, so whoever remembers a resource by
// its identity also checks its wrapped key's bytes (unique per encrypted resource).
struct EmbeddedResourceId {
    const unsigned char* key_pem;
    const unsigned char* wrapped_key;
    std::uint64_t wrapped_key_length;
    const unsigned char* data;
    std::uint64_t data_length;

    static EmbeddedResourceId of(const EncryptedModel& model);
    bool operator<(const EmbeddedResourceId& o) const;
};

class KVResourceCache {
public:
    // Keeps decrypted tables while at least one scope exists (scopes may overlap and nest).
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // Decrypts a text table into `text`, or copies it from an earlier decryption of the same
    // embedded resource within the current scope. False when decryption fails.
    static bool decryptText(const EncryptedModel& model, std::string& text);

    // Whether every part of the resource lies inside a loaded program or library image, whose
    // contents stay unchanged at their address (the embedded resources); memory a caller filled
    // may change or be reused.
    static bool isEmbedded(const EncryptedModel& model);
};

}  // namespace tvk
