// The clipboard text of viewer windows: each host's text is written locally and never goes back
// to that host, text one window wrote for its host goes to another host when that window becomes
// active, and only texts of 1 to 2,000,000 UTF-8 bytes leave.
#include "app/viewer/clipboard_exchange.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelix {
namespace {

void copyLocally(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

TEST(ClipboardExchange, TextCopiedOnOneHostReachesTheOtherAndNeverGoesBack) {
    copyLocally("there before");
    ClipboardExchange a, b;
    // What the clipboard held when the windows opened is not sent.
    EXPECT_EQ(a.textToSend(), std::nullopt);
    EXPECT_EQ(b.textToSend(), std::nullopt);

    a.writeHostText("chép ở máy A");
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), "chép ở máy A");
    EXPECT_EQ(a.textToSend(), std::nullopt);
    EXPECT_EQ(b.textToSend(), std::optional<std::string>("chép ở máy A"));
    EXPECT_EQ(b.textToSend(), std::nullopt);  // once per change

    b.writeHostText("from B");
    EXPECT_EQ(b.textToSend(), std::nullopt);
    EXPECT_EQ(a.textToSend(), std::optional<std::string>("from B"));

    copyLocally("typed here");
    EXPECT_EQ(a.textToSend(), std::optional<std::string>("typed here"));
    EXPECT_EQ(b.textToSend(), std::optional<std::string>("typed here"));
}

TEST(ClipboardExchange, OnlyTextsOfOneToTwoMillionBytesLeave) {
    ClipboardExchange window;
    struct Case {
        std::string text;
        bool sent;
    };
    const Case cases[] = {{std::string(ClipboardExchange::kMaxTextBytes, 'x'), true},
                          {std::string(ClipboardExchange::kMaxTextBytes + 1, 'y'), false},
                          {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        copyLocally("other");
        (void)window.textToSend();
        copyLocally(c.text);
        EXPECT_EQ(window.textToSend().has_value(), c.sent);
    }
}

}  // namespace
}  // namespace pelix
