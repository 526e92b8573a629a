#include "update/bundle_installer.h"

#include "core/crypto/crypto_util.h"
#include "update/code_signature.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelix {
namespace fs = std::filesystem;

std::string BundleInstaller::siblingPrefix(const fs::path& bundle) {
    return "." + bundle.filename().string() + ".update-";
}

bool BundleInstaller::canReplace(const fs::path& bundle) {
    return ::access(bundle.c_str(), W_OK) == 0 && ::access(bundle.parent_path().c_str(), W_OK) == 0;
}

void BundleInstaller::replace(const fs::path& bundle, const fs::path& app, const std::string& publicKey) {
    std::string suffix;
    for (uint8_t b : CryptoUtil::random(6)) suffix += "0123456789abcdef"[b & 15];
    fs::path sibling = bundle.parent_path() / (siblingPrefix(bundle) + suffix);
    try {
        fs::copy(app, sibling, fs::copy_options::recursive);
        // The copy is what runs next: it is checked, not the folder it came from.
        CodeSignature::verify(sibling, publicKey);
        if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
            throw fs::filesystem_error("renameat2", sibling, bundle, std::error_code(errno, std::generic_category()));
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(sibling, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(sibling, ignored);
}

void BundleInstaller::removeLeftovers(const fs::path& bundle) {
    std::error_code ec;
    std::string prefix = siblingPrefix(bundle);
    for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

}  // namespace pelix
