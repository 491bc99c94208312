/*
 * Decrypts text resources and, while at least one scope is open, keeps the plaintext so that later
 * requests get a copy. A request looks in the map first, decrypts outside the lock on a miss, and
 * stores the result if a scope is still open. One mutex guards the scope count and the map
 * together. The end of the last scope wipes and drops all the stored text. Only resources inside a
 * loaded image are stored, since other memory may change under the same address.
 */
#include "runtime/KVResourceCache.h"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace tvk {

namespace {

struct Entry {
    std::vector<unsigned char> wrapped_key;  // checks that the resource at this address is the same one
    std::string text;
};

struct Cache {
    std::mutex mutex;
    int scopes = 0;
    std::map<EmbeddedResourceId, Entry> entries;

    // Must run with the mutex held. The text is zeroed before clear(), because freeing a string
    // does not erase it.
    void wipe() {
        for (auto& [key, entry] : entries)
            if (!entry.text.empty()) cleanseMemory(entry.text.data(), entry.text.size());
        entries.clear();
    }
};

// One cache serves the whole process; it is created on first use.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

EmbeddedResourceId EmbeddedResourceId::of(const EncryptedModel& m) {
    return {m.key_pem, m.wrapped_key, m.wrapped_key_length, m.data, m.data_length};
}

// Compares all five fields in turn, so two resources count as the same map key only if each
// address and length agrees.
bool EmbeddedResourceId::operator<(const EmbeddedResourceId& o) const {
    return std::tie(key_pem, wrapped_key, wrapped_key_length, data, data_length) <
           std::tie(o.key_pem, o.wrapped_key, o.wrapped_key_length, o.data, o.data_length);
}

bool KVResourceCache::isEmbedded(const EncryptedModel& m) {
    if (m.key_pem == nullptr || m.wrapped_key == nullptr || m.data == nullptr || m.wrapped_key_length == 0 ||
        m.data_length == 0)
        return false;
#if defined(__unix__) || defined(__APPLE__)
    Dl_info info{};
    // dladdr returns 0 for an address outside every loaded image, such as heap memory, so one part
    // on the heap is enough to refuse the whole resource.
    for (const void* part : {static_cast<const void*>(m.key_pem), static_cast<const void*>(m.wrapped_key),
                             static_cast<const void*>(m.data)})
        if (dladdr(part, &info) == 0 || info.dli_fname == nullptr) return false;
    return true;
#else
    // Without dladdr nothing counts as embedded, so each request decrypts afresh.
    return false;
#endif
}

namespace {

// `text` is assigned only on success. The intermediate buffer is wiped, since its owner frees it
// without erasing it.
bool decryptNow(const EncryptedModel& model, std::string& text) {
    DecryptedModel plain;
    if (!KVResourceAPI::decrypt_buffer(model, plain) || !plain.data) return false;
    text.assign(reinterpret_cast<const char*>(plain.data.get()), plain.length);
    cleanseMemory(plain.data.get(), plain.length);
    return true;
}

}  // namespace

KVResourceCache::Scope::Scope() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.scopes;
}

KVResourceCache::Scope::~Scope() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // With two overlapping scopes the first to end takes the count from 2 to 1 and keeps the
    // entries; the second takes it to 0 and wipes them.
    if (--c.scopes == 0) c.wipe();
}

bool KVResourceCache::decryptText(const EncryptedModel& model, std::string& text) {
    Cache& c = cache();
    const EmbeddedResourceId key = EmbeddedResourceId::of(model);
    const bool keep = isEmbedded(model);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (keep && c.scopes > 0) {
            const auto it = c.entries.find(key);
            // The length is compared first so that memcmp does not read past the stored key.
            if (it != c.entries.end() && it->second.wrapped_key.size() == model.wrapped_key_length &&
                std::memcmp(it->second.wrapped_key.data(), model.wrapped_key, model.wrapped_key_length) == 0) {
                text = it->second.text;
                return true;
            }
        }
    }
    // The lock is not held during the slow decryption. Two threads that miss together may
    // therefore both decrypt the same table, and the later one replaces an equal entry.
    if (!decryptNow(model, text)) return false;
    if (keep) {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Checked again because the last scope may have ended during the decryption; storing now
        // would leave plaintext behind with no scope to wipe it.
        if (c.scopes > 0) {
            Entry& e = c.entries[key];
            // Another thread may have filled this entry meanwhile; its text is erased before the
            // assignment can release the storage.
            if (!e.text.empty()) cleanseMemory(e.text.data(), e.text.size());
            e.wrapped_key.assign(model.wrapped_key, model.wrapped_key + model.wrapped_key_length);
            e.text = text;
        }
    }
    return true;
}

}  // namespace tvk
