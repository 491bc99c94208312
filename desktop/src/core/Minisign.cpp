/*
 * Checks a minisign signature in two steps: first the signature over the data, then a second one
 * over that signature plus the trusted comment. Both use the same public key, and the comment is
 * returned only after both hold, so a caller can rely on what it says. Key and signature arrive as
 * base64 of a whole text file, whose inner lines are base64 again, hence the repeated decode_or
 * calls.
 */
#include "core/Minisign.h"

#include <sodium.h>

#include <vector>

#include "core/Base64.h"
#include "core/CommandError.h"

namespace kvdesk {

namespace {

// Drops blank lines and one trailing CR per line, so callers can index the remaining lines by
// position even when the file had CRLF endings or ended with a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string decode_or(std::string_view text, const char* what) {
  try {
    return base64_decode(text);
  } catch (const CommandError&) {
    throw CommandError(std::string("Update refused: ") + what + " is not valid base64");
  }
}

}  // namespace

std::string verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw CommandError("Update refused: the signature library is unavailable");

  // Public key.
  const auto key_lines = lines_of(decode_or(pubkey_b64, "the updater public key"));
  std::string key_blob;
  for (const auto& l : key_lines) {
    if (l.rfind("untrusted comment:", 0) == 0) continue;
    key_blob = decode_or(l, "the updater public key");
    break;
  }
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below. A text without a key line leaves key_blob empty and fails here too.
  if (key_blob.size() != 42 || key_blob.compare(0, 2, "Ed") != 0)
    throw CommandError("Update refused: the updater public key is not an Ed25519 minisign key");
  const auto* key_id = reinterpret_cast<const unsigned char*>(key_blob.data() + 2);
  const auto* public_key = reinterpret_cast<const unsigned char*>(key_blob.data() + 10);

  // Signature.
  const auto sig_lines = lines_of(decode_or(signature_b64, "the package signature"));
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    throw CommandError("Update refused: the package signature is malformed");
  const std::string sig_blob = decode_or(sig_lines[1], "the package signature");
  // 74 bytes are 2 + 8 + 64; the size must be checked before the fixed offsets below are read.
  if (sig_blob.size() != 74) throw CommandError("Update refused: the package signature is malformed");
  const bool prehashed = sig_blob.compare(0, 2, "ED") == 0;
  if (!prehashed && sig_blob.compare(0, 2, "Ed") != 0)
    throw CommandError("Update refused: unsupported signature algorithm");
  // Comparing key ids first gives a clearer error than a failed verification; the id itself proves
  // nothing.
  if (sodium_memcmp(sig_blob.data() + 2, key_id, 8) != 0)
    throw CommandError("Update refused: the package was signed with a different key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig_blob.data() + 10);

  int ok;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, public_key);
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     public_key);
  }
  if (ok != 0) throw CommandError("Update refused: the package signature does not verify");

  const std::string trusted = sig_lines[2].substr(std::string("trusted comment: ").size());
  const std::string global = decode_or(sig_lines[3], "the package signature");
  if (global.size() != crypto_sign_BYTES) throw CommandError("Update refused: the package signature is malformed");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this one signature, so it cannot be moved
  // to another package.
  std::string signed_part(signature, signature + crypto_sign_BYTES);
  signed_part += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  public_key) != 0)
    throw CommandError("Update refused: the signature's trusted comment does not verify");
  return trusted;
}

}  // namespace kvdesk
