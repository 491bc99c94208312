#pragma once
// Embedded text tables (uncertainty tables, zone maps, areas of interest, shape models) are read
// by every face slot's components while an engine initialises. Inside an initialisation scope each
// table is decrypted once and handed out as copies; the plaintext kept for that is wiped when the
// last scope ends, so it does not outlive the initialisation.

#include <string>

#include "runtime/KVResourceAPI.h"

namespace tvk {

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
