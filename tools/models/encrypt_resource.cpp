// Build-time tool: turns one model or table file into the library's encrypted
// resource form and writes the sources that compile it into the library.
//
//   kv_encrypt_resource <name> <input file> <output dir> <salt hex> <iterations>
//
// Per resource it creates a fresh 1024-bit RSA key pair and a random 32-byte key,
// wraps the key with the public key (PKCS#1 v1.5), derives AES-256-CBC key and IV
// from the wrapped-length key buffer with PBKDF2-HMAC-SHA512, and encrypts the file.
// Outputs (all inside the build tree):
//   <name>.enc  the ciphertext, pulled into the library with .incbin
//   <name>.S    the assembler stub that embeds <name>.enc
//   <name>.cpp  the key text, the wrapped key and the accessor functions
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the reason, then drains OpenSSL's error queue to stderr, so a failed library call shows
// its own detail below the message. As it never returns, callers can use the checked value
// straight after the test.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << "kv_encrypt_resource: " << what << "\n";
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// Each pair of digits becomes one byte, so "0aff" gives 10 and 255. An empty string passes the
// parity check and gives an empty salt.
std::vector<unsigned char> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) fail("salt must be an even number of hexadecimal digits");
    std::vector<unsigned char> out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A stream that failed to open stays in its failed state through the write, so the single check at
// the end covers both.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path);
}

// The cast makes the stream print decimal numbers instead of raw characters. Every value is
// followed by a comma, the last one too: C++ allows that in an initialiser, and it lets the caller
// append a further element.
std::string byteList(const unsigned char* data, size_t n) {
    std::ostringstream s;
    for (size_t i = 0; i < n; ++i) {
        if (i % 16 == 0) s << "\n    ";
        s << static_cast<unsigned>(data[i]) << ",";
    }
    return s.str();
}

}  // namespace

// The three outputs belong together: each run makes a new key pair and key, so an .enc from one
// run does not match the .cpp of another. Files are written only once all the encryption has
// succeeded.
int main(int argc, char** argv) {
    if (argc != 6) fail("usage: kv_encrypt_resource <name> <input> <output dir> <salt hex> <iterations>");
    const std::string name = argv[1], input = argv[2], outDir = argv[3];
    const std::vector<unsigned char> salt = fromHex(argv[4]);
    const int iterations = std::atoi(argv[5]);
    // atoi gives 0 for text that is not a number, so this rejects that as well.
    if (iterations <= 0) fail("iterations must be positive");

    std::ifstream in(input, std::ios::binary);
    if (!in) fail("cannot read " + input);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<unsigned char> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Key pair.
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    if (!pkey) fail("RSA key generation failed");
    BIO* pemBio = BIO_new(BIO_s_mem());
    if (!PEM_write_bio_PrivateKey(pemBio, pkey, nullptr, nullptr, 0, nullptr, nullptr)) fail("PEM export failed");
    char* pemData = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied into pem before the BIO
    // is freed.
    long pemLen = BIO_get_mem_data(pemBio, &pemData);
    std::string pem(pemData, static_cast<size_t>(pemLen));
    BIO_free(pemBio);

    // Random key, wrapped with the public key.
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) fail("no random bytes");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (!ctx || EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0)
        fail("RSA encrypt init failed");
    size_t wrappedLen = 0;
    // With a null output the call only reports the room needed; the second call encrypts and sets
    // the actual length. For a 1024-bit key that is 128 bytes.
    if (EVP_PKEY_encrypt(ctx, nullptr, &wrappedLen, key, sizeof key) <= 0) fail("RSA size query failed");
    std::vector<unsigned char> wrapped(wrappedLen);
    if (EVP_PKEY_encrypt(ctx, wrapped.data(), &wrappedLen, key, sizeof key) <= 0) fail("RSA encrypt failed");
    wrapped.resize(wrappedLen);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    // The library derives from the unwrapped key padded with zeros to the wrapped length.
    std::vector<unsigned char> password(wrapped.size(), 0);
    // With 128 wrapped bytes this is the 32 key bytes followed by 96 zeros. HMAC-SHA512 itself
    // zero-fills keys up to its 128-byte block, so the padding does not alter the result at this
    // size; a larger RSA key would make the password longer than a block, which HMAC hashes first,
    // and the derived bytes would change.
    std::copy(key, key + sizeof key, password.begin());
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const int keyLen = EVP_CIPHER_key_length(cipher), ivLen = EVP_CIPHER_iv_length(cipher);
    // One derivation yields both values: bytes 0 to 31 are the AES key, bytes 32 to 47 the IV.
    std::vector<unsigned char> derived(static_cast<size_t>(keyLen + ivLen));
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha512(),
                          static_cast<int>(derived.size()), derived.data()) != 1)
        fail("PBKDF2 failed");

    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    if (!cctx || EVP_EncryptInit_ex(cctx, cipher, nullptr, derived.data(), derived.data() + keyLen) != 1)
        fail("AES init failed");
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough.
    std::vector<unsigned char> enc(plain.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(cctx, enc.data(), &n1, plain.data(), static_cast<int>(plain.size())) != 1)
        fail("AES update failed");
    // The final padded block goes right after the n1 bytes already written. For 100 bytes of
    // input, n1 is 96 and n2 is 16, giving 112.
    if (EVP_EncryptFinal_ex(cctx, enc.data() + n1, &n2) != 1) fail("AES final failed");
    enc.resize(static_cast<size_t>(n1 + n2));
    EVP_CIPHER_CTX_free(cctx);
    // These buffers have had their last use here; pem is still needed for the generated source and
    // is wiped at the end.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(derived.data(), derived.size());

    // The name also becomes part of assembler symbols and C++ function names, so it must be valid
    // inside an identifier.
    const std::string base = outDir + "/" + name;
    writeFile(base + ".enc", std::string(enc.begin(), enc.end()));

    // The stub refers to the .enc by the path built from the output directory argument, so a
    // relative one must resolve where the assembler runs. The hidden symbol can be linked from the
    // generated .cpp but is not exported from the library. The closing zero byte is not counted in
    // the data length.
    std::ostringstream as;
    as << "/* generated: embeds the encrypted resource " << name << " */\n"
       << "    .section .rodata.kvres_" << name << ",\"a\"\n"
       << "    .balign 16\n"
       << "    .globl kvres_" << name << "_data\n"
       << "    .hidden kvres_" << name << "_data\n"
       << "kvres_" << name << "_data:\n"
       << "    .incbin \"" << base << ".enc\"\n"
       << "    .byte 0\n"
       << "    .section .note.GNU-stack,\"\",@progbits\n";
    writeFile(base + ".S", as.str());

    // The data array is declared without a size, so the lengths are written out as literals. The 0
    // after the key bytes ends the PEM text as a C string; the wrapped key has no terminator and
    // needs its length.
    std::ostringstream cpp;
    cpp << "// generated: key material and accessors of the encrypted resource " << name << "\n"
        << "#include <cstdint>\n"
        << "#include \"runtime/KVResourceAPI.h\"\n\n"
        << "extern \"C\" const unsigned char kvres_" << name << "_data[];\n\n"
        << "namespace tvk::models {\n"
        << "namespace {\n"
        << "const unsigned char kKey[] = {" << byteList(reinterpret_cast<const unsigned char*>(pem.data()), pem.size())
        << "\n    0};\n"
        << "const unsigned char kWrapped[] = {" << byteList(wrapped.data(), wrapped.size()) << "\n};\n"
        << "}  // namespace\n\n"
        << "const unsigned char* " << name << "_key() { return kKey; }\n"
        << "const unsigned char* " << name << "_wrapped_key() { return kWrapped; }\n"
        << "const unsigned char* " << name << "_data() { return kvres_" << name << "_data; }\n"
        << "std::uint64_t " << name << "_wrapped_key_length() { return " << wrapped.size() << "u; }\n"
        << "std::uint64_t " << name << "_data_length() { return " << enc.size() << "u; }\n"
        << "std::uint64_t " << name << "_plain_length() { return " << plain.size() << "u; }\n"
        << "EncryptedModel " << name << "_model() {\n"
        << "    return EncryptedModel{kKey, kWrapped, " << wrapped.size() << "u, kvres_" << name << "_data, "
        << enc.size() << "u};\n}\n"
        << "}  // namespace tvk::models\n";
    writeFile(base + ".cpp", cpp.str());
    OPENSSL_cleanse(pem.data(), pem.size());
    return 0;
}
