/*
 * Repairs, normalizes and splits UTF-8 text and classifies white space, through ICU. The string
 * functions replace invalid sequences first, so their results refer to valid text that may differ
 * in length from the input. When ICU reports a failure they fall back to a plainer result instead
 * of passing the error on.
 */
#include "platform/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace pelix::unicode {

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
    // fromUTF8 replaces invalid sequences with U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) { return toUtf8(toUnicode(bytes)); }

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = toUnicode(text);
    if (U_FAILURE(status) || !normalizer) return toUtf8(source);
    icu::UnicodeString result = normalizer->normalize(source, status);
    return U_FAILURE(status) ? toUtf8(source) : toUtf8(result);
}

// Offsets count bytes of the repaired text, not of the argument: a stray 0xFF becomes the three
// bytes of U+FFFD. The end is included, so an "e" with a combining acute accent (1 + 2 bytes)
// gives 0 and 3.
std::vector<size_t> graphemeBoundaries(std::string_view text) {
    std::string repaired = repairUtf8(text);
    std::vector<size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without the break rules every code point counts as one character.
        for (size_t i = 0; i < repaired.size(); ++i) {
            // Skips continuation bytes: of C3 A9 only C3 starts a code point.
            if ((static_cast<unsigned char>(repaired[i]) & 0xC0) != 0x80) out.push_back(i);
        }
        out.push_back(repaired.size());
        return out;
    }
    UText* utext = utext_openUTF8(nullptr, repaired.data(), static_cast<int64_t>(repaired.size()), &status);
    if (U_FAILURE(status)) {
        out.push_back(0);
        out.push_back(repaired.size());
        return out;
    }
    // The iterator reads the bytes in place, so repaired has to stay unchanged until the loop is
    // done.
    it->setText(utext, status);
    // With a UTF-8 UText the iterator's indices are byte offsets.
    for (int32_t pos = it->first(); pos != icu::BreakIterator::DONE; pos = it->next()) {
        out.push_back(static_cast<size_t>(pos));
    }
    utext_close(utext);
    if (out.empty() || out.back() != repaired.size()) out.push_back(repaired.size());
    return out;
}

bool isWhiteSpaceOrNewline(char32_t c) {
    // These are control characters by category, so the test of separator categories below would
    // miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace pelix::unicode
