/*
 * Runs parseCopiedFiles over a table of clipboard texts, each with its MIME type, and compares the
 * paths it returns, order included.
 */
#include "platform/clipboard_files.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(ClipboardFiles, ParsesCopiedFileLists) {
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* mime;
        std::string text;
        List expect;
    };
    // "%C3%A1" decodes to the two UTF-8 bytes of "á". A broken escape stays as written, so "c%2"
    // keeps its percent sign, while "%00" drops its whole line. The scheme is matched without
    // regard to case, as "FILE:" shows.
    const std::vector<Case> cases = {
        {"uri list with CRLF and a comment", "text/uri-list", "# copied\r\nfile:///home/u/a.txt\r\nfile:///home/u/Album\r\n",
         {"/home/u/a.txt", "/home/u/Album"}},
        {"percent-decoded, localhost host", "text/uri-list", "file://localhost/home/u/b%C3%A1o%20c%C3%A1o.pdf",
         {"/home/u/báo cáo.pdf"}},
        {"gnome list skips its verb", "x-special/gnome-copied-files", "copy\nfile:///tmp/x\nfile:///tmp/y",
         {"/tmp/x", "/tmp/y"}},
        {"cut verb too", "x-special/gnome-copied-files", "cut\nfile:///tmp/z", {"/tmp/z"}},
        {"other hosts and schemes are ignored", "text/uri-list",
         "file://evil.example/etc/passwd\nhttp://x/y\nsmb://s/share\nfile:relative\n/plain/path\nFILE:///tmp/upper",
         {"/tmp/upper"}},
        {"a NUL or a broken escape", "text/uri-list", "file:///tmp/a%00b\nfile:///tmp/c%2\nfile:///tmp/d%zz",
         {"/tmp/c%2", "/tmp/d%zz"}},
        {"query and fragment are not part of the path", "text/uri-list", "file:///tmp/q?x=1\nfile:///tmp/f#top",
         {"/tmp/q", "/tmp/f"}},
        {"empty", "text/uri-list", "", {}},
    };
    // The case's name is printed on a failure, and the remaining cases still run.
    for (const auto& c : cases) EXPECT_EQ(parseCopiedFiles(c.mime, c.text), c.expect) << c.name;
}

}  // namespace
}  // namespace pelix
