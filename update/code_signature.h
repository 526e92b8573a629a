#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelix {

// CodeSignature.json: the signed list of everything in an application folder, checked strictly
// before an update is installed.
//
//   {"format": 1,
//    "lines": ["app.pelix.remote",
//              "d 0755 0 - bin",
//              "f 0755 1234 <sha256 hex> bin/pelix-remote",
//              "f 0644 87 <sha256 hex> Info.json"],
//    "signature": "<Base64 Ed25519 signature>"}
//
// The first line is the bundle identifier. Then one line per file ("f") and folder ("d") below
// the application folder, except CodeSignature.json itself: kind, the permission bits as four
// octal digits, the size in bytes (0 for folders), the SHA-256 of the contents in lower-case hex
// ("-" for folders) and the path relative to the application folder, in byte order of the path.
// The signature is made with the update key over the lines, each followed by one line feed, as
// UTF-8 bytes: what `printf '%s\n' "${lines[@]}" | openssl pkeyutl -sign -rawin -inkey key.pem
// | base64 -w0` signs. Paths hold no control character, no double quote and no backslash, so the
// lines go into the JSON text as they are. Links, devices and other special files cannot be
// signed.
struct CodeSignature {
    // The lines of the folder as it is now. Throws std::runtime_error for an item that cannot be
    // listed or read, or a path that cannot be written in a line.
    static std::vector<std::string> lines(const std::filesystem::path& app);

    // Writes CodeSignature.json into the folder; sign returns the Base64 signature of the bytes.
    static void write(const std::filesystem::path& app,
                      const std::function<std::string(const std::string& signedText)>& sign);

    // Checks the folder against its CodeSignature.json and the Base64 public key. Throws
    // UpdateError with:
    //   "không đọc được chữ ký mã của bản mới"   CodeSignature.json is missing, unreadable or
    //                                             not in the form above;
    //   "yêu cầu chữ ký mã hỏng"                 the public key text is not 32 Base64 bytes;
    //   "bản mới không mang chữ ký của Pelix (mã N)", N being:
    //     1 the signature does not verify under the key,
    //     2 the identifier is not app.pelix.remote,
    //     3 a listed item is missing,
    //     4 an item is not listed,
    //     5 an item is a link, device or other special file, or a file where a folder is
    //       listed (or the other way round),
    //     6 permission bits differ,
    //     7 a size differs,
    //     8 a digest differs.
    static void verify(const std::filesystem::path& app, const std::string& publicKeyBase64);

    static constexpr const char* kFileName = "CodeSignature.json";
};

}  // namespace pelix
