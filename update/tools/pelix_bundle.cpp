// pelix-bundle: makes a release of Pelix Remote from a built program.
//
//   pelix-bundle --program build/pelix-remote --version 1.0.1 [--build 87] --key signing.pem
//                --out dist [--url https://host/pelix-remote/update/pelix-remote-1.0.1.zip]
//                [--minimum-system 2.36] [--notes "…"]
//
// Writes into the output folder:
//   "Pelix Remote.app/"  Info.json ({"identifier": "app.pelix.remote", "version", "build"}),
//                        bin/pelix-remote, and CodeSignature.json signed with the key;
//   pelix-remote-<version>.zip   the bundle zipped at its top level, with permission bits;
//   latest.json          the feed: version, url, size, sha256 (lower-case hex), signature
//                        (Base64 Ed25519 over the whole archive) and the optional keys.
// The key is an Ed25519 private key in PEM form; the program accepts only bundles signed with the
// private half of its built-in update key.
#include "core/crypto/crypto_util.h"
#include "core/support/app_bundle.h"
#include "platform/file_io.h"
#include "update/archive_writer.h"
#include "update/code_signature.h"
#include "update/update_signing.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace pelix;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pelix-bundle --program <pelix-remote> --version <v> [--build <b>] --key <pem> --out <dir>\n"
                 "                    [--url <archive url>] [--minimum-system <glibc version>] [--notes <text>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0) return usage();
        args[key.substr(2)] = argv[i + 1];
    }
    if ((argc - 1) % 2 != 0) return usage();
    for (const char* required : {"program", "version", "key", "out"}) {
        if (!args.count(required)) return usage();
    }
    const std::string version = args["version"];
    const fs::path out = args["out"];
    const fs::path key = args["key"];
    try {
        fs::create_directories(out);
        fs::path app = out / "Pelix Remote.app";
        fs::remove_all(app);
        fs::create_directories(app / "bin");
        fs::permissions(app, fs::perms(0755));
        fs::permissions(app / "bin", fs::perms(0755));
        fs::copy_file(args["program"], app / "bin" / "pelix-remote");
        fs::permissions(app / "bin" / "pelix-remote", fs::perms(0755));
        nlohmann::json info = {{"identifier", kBundleIdentifier}, {"version", version}, {"build", args["build"]}};
        if (!writeFileAtomically(app / "Info.json", info.dump(2) + "\n", 0644)) {
            throw std::runtime_error("cannot write Info.json");
        }
        CodeSignature::write(app, [&](const std::string& text) {
            return UpdateSigning::signWithPemKey(key, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        });

        fs::path archive = out / ("pelix-remote-" + version + ".zip");
        ArchiveWriter::zipFolder(app, archive);
        std::ifstream in(archive, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        nlohmann::json feed = {
            {"version", version},
            {"url", args.count("url") ? args["url"] : archive.filename().string()},
            {"size", bytes.size()},
            {"sha256", UpdateSigning::sha256Hex(bytes)},
            {"signature", UpdateSigning::signWithPemKey(key, bytes)},
        };
        if (args.count("minimum-system")) feed["minimumSystem"] = args["minimum-system"];
        if (args.count("notes")) feed["notes"] = args["notes"];
        if (!writeFileAtomically(out / "latest.json", feed.dump(2) + "\n", 0644)) {
            throw std::runtime_error("cannot write latest.json");
        }
        std::printf("%s\n%s\n%s\n", app.c_str(), archive.c_str(), (out / "latest.json").c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelix-bundle: %s\n", e.what());
        return 1;
    }
    return 0;
}
