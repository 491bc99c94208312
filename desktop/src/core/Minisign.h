// Verification of update packages: minisign signatures over Ed25519 (libsodium).
//
// The public key setting is the base64 text of a minisign public key file
// ("untrusted comment: ..." then base64 of "Ed" + key id (8 bytes) + key (32
// bytes)). A signature is the base64 text of a minisign signature file:
//   untrusted comment: ...
//   base64("Ed" or "ED" + key id + 64-byte signature)
//   trusted comment: ...
//   base64(64-byte signature over the signature bytes and the trusted comment)
// "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
#pragma once

#include <string>
#include <string_view>

namespace kvdesk {

// Throws CommandError with a clear text when the key or signature is malformed
// or the data does not verify. Answers the trusted comment on success.
std::string verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

}  // namespace kvdesk
