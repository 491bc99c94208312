// Test support: a minisign-style Ed25519 key pair made with libsodium, and
// signatures in the form the updater checks.
#pragma once

#include <sodium.h>

#include <cstring>
#include <string>

#include "core/Base64.h"

namespace kvtest {

// Makes a throwaway key pair and signs test data with it. The constructor fills the two key halves
// and a random key id; public_key_setting and sign both embed that id, so a checker can match a
// signature to its key. Both return text files that are base64-encoded as a whole, with binary
// blobs inside that are already base64, so a reader must decode twice.
class SigningKey {
 public:
  SigningKey() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
  }

  // The public key setting: base64 of the minisign public key file.
  std::string public_key_setting() const {
    // The blob is 42 bytes: 2 of algorithm tag, 8 of key id and 32 of public key.
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(id_), 8);
    blob.append(reinterpret_cast<const char*>(pk_), 32);
    return kvdesk::base64_encode("untrusted comment: minisign public key\n" + kvdesk::base64_encode(blob) + "\n");
  }

  // The signature setting of a package: base64 of the minisign signature file.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1700000000\tfile:package.tar.gz") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      // In prehashed mode the signature covers the 64-byte BLAKE2b digest instead of the data, so
      // a checker must hash first.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    }
    // The tag tells the checker which mode was used: "ED" for prehashed, "Ed" for the data itself.
    // With the id and the 64-byte signature the blob is 74 bytes.
    std::string blob = prehashed ? "ED" : "Ed";
    blob.append(reinterpret_cast<const char*>(id_), 8);
    blob.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the raw first signature followed by the trusted comment's text,
    // without its "trusted comment: " label. Changing either one invalidates it.
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_);
    std::string file = "untrusted comment: signature from release key\n" + kvdesk::base64_encode(blob) +
                       "\ntrusted comment: " + trusted + "\n" +
                       kvdesk::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    return kvdesk::base64_encode(file);
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char id_[8];
};

}  // namespace kvtest
