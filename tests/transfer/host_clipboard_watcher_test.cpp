#include "transfer/host_clipboard_watcher.h"

#include "platform/pumped_main_queue.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_messages.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <mutex>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// The desktop's clipboard, changed by the test.
class FakeClipboard : public Clipboard {
public:
    int64_t changeCount() const override { return count_; }
    std::optional<std::string> text() const override { return text_; }
    void setText(const std::string& text) override {
        text_ = text;
        files_.clear();
        ++count_;
    }
    std::vector<std::string> filePaths() const override {
        ++reads;
        return files_;
    }
    // With `slow`, a read is answered only when the test calls answer().
    void readFilePaths(std::function<void(std::vector<std::string>)> done) const override {
        if (!slow) {
            done(filePaths());
            return;
        }
        ++reads;
        waiting.push_back(std::move(done));
    }
    void answer() {
        auto done = std::move(waiting.front());
        waiting.erase(waiting.begin());
        done(files_);
    }
    bool slow = false;
    mutable std::vector<std::function<void(std::vector<std::string>)>> waiting;
    void copyFiles(std::vector<std::string> paths) {
        files_ = std::move(paths);
        text_.reset();
        ++count_;
    }
    mutable int reads = 0;

private:
    int64_t count_ = 1;
    std::optional<std::string> text_;
    std::vector<std::string> files_;
};

// Keeps the CLIPBOARD messages a host hub sends, as the viewer would read them.
struct AnnouncementLink : FileLink {
    std::mutex lock;
    std::vector<RemoteClipboardInfo> announced;
    bool alive() const override { return true; }
    bool canSeal() const override { return true; }
    void sendReliable(uint8_t type, Bytes body) override {
        if (type != FileMessage::clipboard) return;
        Bytes rest(body.begin() + 1, body.end());
        ByteReader r(rest);
        std::lock_guard guard(lock);
        announced.push_back(ClipboardMessage::decodeAnnounce(r));
    }
    void sendDatagrams(std::span<const Bytes>) override {}
    std::optional<PeerPath> path() const override { return std::nullopt; }
    std::vector<int> counts() {
        std::lock_guard guard(lock);
        std::vector<int> out;
        for (const auto& a : announced) out.push_back(a.count);
        return out;
    }
};

struct WatchedHost {
    TempFolder tmp;
    PumpedMainQueue main;
    FakeClipboard clipboard;
    std::shared_ptr<AnnouncementLink> link = std::make_shared<AnnouncementLink>();
    std::shared_ptr<FileTransferHub> hub = FileTransferHub::create(
        link, {FileTransferHub::Role::host, 111, tmp / "in", {}, true, {}, {}, {}}, main);
    std::vector<int> counts() {
        hub->syncForTest();
        return link->counts();
    }
};

// What is copied when the session starts is not announced; every later change of the copied
// files is, and text that replaces files says once that nothing is copied any more.
TEST(HostClipboardWatcher, AnnouncesChangesOfTheCopiedFilesOnly) {
    WatchedHost host;
    TempFolder::write(host.tmp.path() / "a.txt", "a");
    TempFolder::write(host.tmp.path() / "b.txt", "b");
    host.clipboard.copyFiles({host.tmp / "a.txt"});
    auto watcher = HostClipboardWatcher::start(host.hub, &host.clipboard, host.main, [] { return true; }, {});
    ASSERT_TRUE(watcher);
    watcher->poll();
    EXPECT_TRUE(host.counts().empty());

    host.clipboard.copyFiles({host.tmp / "a.txt", host.tmp / "b.txt"});
    watcher->poll();
    watcher->poll();
    EXPECT_EQ(host.counts(), (std::vector<int>{2}));
    host.clipboard.setText("x");
    watcher->poll();
    EXPECT_EQ(host.counts(), (std::vector<int>{2, 0}));
    host.clipboard.setText("y");
    watcher->poll();
    EXPECT_EQ(host.counts(), (std::vector<int>{2, 0}));
    // Without the right to read the clipboard's files a change announces nothing.
    auto untrusted = HostClipboardWatcher::start(host.hub, &host.clipboard, host.main, [] { return false; }, {});
    host.clipboard.copyFiles({host.tmp / "a.txt"});
    const int reads = host.clipboard.reads;
    untrusted->poll();
    EXPECT_EQ(host.clipboard.reads, reads);
    EXPECT_EQ(host.counts(), (std::vector<int>{2, 0}));
}

// A scripted run's test paths are announced once, 0.8 s after the start; the clipboard is never
// read.
TEST(HostClipboardWatcher, TestPathsAreAnnouncedOnceAfterAMoment) {
    WatchedHost host;
    TempFolder::write(host.tmp.path() / "a.txt", "a");
    const auto start = std::chrono::steady_clock::now();
    auto watcher = HostClipboardWatcher::start(host.hub, &host.clipboard, host.main, [] { return true; },
                                               {host.tmp / "a.txt"});
    ASSERT_TRUE(host.main.runUntil([&] { return !host.counts().empty(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    host.clipboard.copyFiles({host.tmp / "a.txt"});
    host.main.runFor(1200ms);
    EXPECT_EQ(host.counts(), (std::vector<int>{1}));
    EXPECT_EQ(host.clipboard.reads, 0);
}

// The owner of the clipboard answers when it likes: the watcher does not wait for it, starts no
// second read meanwhile, and announces the answer when it comes; a change made during the read is
// read next.
TEST(HostClipboardWatcher, ASlowOwnerHoldsUpNothing) {
    WatchedHost host;
    TempFolder::write(host.tmp.path() / "a.txt", "a");
    TempFolder::write(host.tmp.path() / "b.txt", "b");
    host.clipboard.slow = true;
    auto watcher = HostClipboardWatcher::start(host.hub, &host.clipboard, host.main, [] { return true; }, {});
    host.clipboard.copyFiles({host.tmp / "a.txt"});
    watcher->poll();
    host.clipboard.copyFiles({host.tmp / "a.txt", host.tmp / "b.txt"});
    watcher->poll();
    EXPECT_EQ(host.clipboard.waiting.size(), 1u);
    EXPECT_TRUE(host.counts().empty());
    host.clipboard.answer();
    EXPECT_EQ(host.counts(), (std::vector<int>{2}));
    watcher->poll();
    ASSERT_EQ(host.clipboard.waiting.size(), 1u);
    host.clipboard.answer();
    EXPECT_EQ(host.counts(), (std::vector<int>{2, 2}));
    // A watcher dropped while a read is out takes no late answer.
    host.clipboard.setText("x");
    watcher->poll();
    watcher.reset();
    host.clipboard.answer();
    EXPECT_EQ(host.counts(), (std::vector<int>{2, 2}));
}

}  // namespace
}  // namespace pelix
