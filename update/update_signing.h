#pragma once

#include "core/support/byte_codec.h"

#include <filesystem>
#include <string>

namespace pelix {

// Ed25519 over exact bytes: the archive in the feed, the listing in CodeSignature.json. Any
// thread.
struct UpdateSigning {
    // The built-in public key (a build setting: Base64 of its 32 raw bytes).
    static std::string builtInPublicKey();

    // Whether the Base64 signature is a valid signature of data under the Base64 public key; false
    // for every malformed key or signature text.
    static bool verify(const std::string& publicKeyBase64, const std::string& signatureBase64, ByteView data);

    // Signs with the Ed25519 private key of a PEM file (the publishing tool and tests); Base64 of
    // the 64-byte signature. Throws std::runtime_error when the key cannot be read.
    static std::string signWithPemKey(const std::filesystem::path& pem, ByteView data);
    // Bytes as lower-case hexadecimal, two digits each; the SHA-256 of data written so.
    static std::string hex(ByteView bytes);
    static std::string sha256Hex(ByteView data);

    // Base64 of the public half of that key.
    static std::string publicKeyOfPem(const std::filesystem::path& pem);
};

}  // namespace pelix
