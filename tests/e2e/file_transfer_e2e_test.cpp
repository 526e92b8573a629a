// A headless viewer pushes files into a scripted host through the real rendezvous service: the
// items arrive verified with their modes, times and the quarantine mark, over every kind of path;
// refusals, cancels and failures end with their sentence and leave nothing in the received-files
// folder.
#include "e2e/program_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <random>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Read in blocks: the long test hashes files of gigabytes.
std::string sha256Of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    // The last block is usually short: `read` then reports failure, but `gcount` is still above
    // zero and the bytes are hashed. The next round reads nothing and ends the loop. A file of
    // 1,500,000 bytes takes one block of 1,048,576 and one of 451,424.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // These are the 32 raw digest bytes, not hex text, so the result is fit for comparing but not
    // for printing.
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The seed fixes the content: the same seed and size give the same bytes in each run, and
// different seeds keep the files of one tree distinguishable by hash. Missing parent folders are
// created.
void writeRandom(const fs::path& file, size_t size, unsigned seed, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    std::mt19937 random(seed);
    std::string data(size, 0);
    for (auto& c : data) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << data;
    // The mode is set explicitly because the one given at creation passes through the umask. The
    // temporary stream above is already closed here, so even a mode without write permission could
    // not disturb the writing.
    chmod(file.c_str(), mode);
}

// Gives a file of the wanted length that reads as zeros and takes almost no disk space, which lets
// tests offer gigabytes or a terabyte. The assertions return from this helper, not from the test
// that calls it.
void makeSparse(const fs::path& file, off_t size) {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
}

// Everything below a folder, by relative path.
std::map<std::string, fs::path> treeOf(const fs::path& root) {
    // The root itself gets no entry, so its own mode has to be checked separately. Links to
    // folders are listed but not entered.
    std::map<std::string, fs::path> items;
    for (auto& e : fs::recursive_directory_iterator(root)) items[fs::relative(e.path(), root).string()] = e.path();
    return items;
}

// A literal path inside a line pattern.
std::string quoted(const fs::path& path) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // `$&` stands for the matched character, so each special one gets a backslash in front: `note
    // (1).txt` becomes `note \(1\)\.txt`. Without this the parentheses of numbered names would
    // form a group and the pattern would miss the line.
    return std::regex_replace(path.string(), special, R"(\$&)");
}

// A folder that was not created counts as empty. The existence test has to come first, since
// `is_empty` throws on a missing path.
bool folderEmpty(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

// Finds out by trying whether the file system below `folder` stores `user.` attributes. Callers
// must pass a folder on the same file system as the received files but outside them, because the
// folder itself stays behind and would count as an extra item.
bool takesUserAttributes(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path probe = folder / ".probe";
    std::ofstream(probe) << "";
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

// One pushed folder and one file: nested folders, an empty file and folder, an executable and a
// private file, a few MB.
struct Source {
    // The sizes add up to the total that the tests expect in their FILE_END lines: 1,500,000 +
    // 1,101 + 3,000 + 700 + 400,000 = 1,904,801 bytes, with the two empty files adding nothing.
    // Changing a size here means changing those patterns too.
    fs::path root;
    explicit Source(const fs::path& base) : root(base / "src") {
        writeRandom(root / "Album/photos/a.bin", 1'500'000, 1);
        writeRandom(root / "Album/photos/deeper/b.bin", 1101, 2);
        writeRandom(root / "Album/run.sh", 3000, 3, 0755);
        writeRandom(root / "Album/secret.txt", 700, 4, 0600);
        std::ofstream(root / "Album/empty.txt") << "";
        // A folder its owner keeps to himself arrives as private.
        fs::create_directories(root / "Album/keys");
        std::ofstream(root / "Album/keys/id.txt") << "";
        chmod((root / "Album/keys/id.txt").c_str(), 0600);
        chmod((root / "Album/keys").c_str(), 0700);
        fs::create_directories(root / "Album/nothing");
        writeRandom(root / "note.txt", 400'000, 5);
        // A fixed time in the past makes the time check meaningful: a receiver that left the
        // moment of writing in place would differ. It is set after the content, because writing
        // would move it again.
        struct timespec t[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
        utimensat(AT_FDCWD, (root / "note.txt").c_str(), t, 0);
    }
    // Two top-level items, so a push saves two entries in the received-files folder.
    std::vector<std::string> args() const {
        return {"--test-send-file", (root / "Album").string(), "--test-send-file", (root / "note.txt").string()};
    }
};

// Compares contents, modes, file times and, with `marks`, the quarantine attribute. Both roots are
// left out of the comparison. Its fatal assertions end this helper while the calling test goes on.
void expectSameTree(const fs::path& src, const fs::path& dst, bool marks) {
    auto a = treeOf(src);
    auto b = treeOf(dst);
    // Equal counts together with the lookup of each source path below prove that both trees hold
    // the same names, so a leftover in `dst` fails here.
    ASSERT_EQ(a.size(), b.size());
    for (auto& [rel, path] : a) {
        SCOPED_TRACE(rel);
        // Has to precede the uses of `b[rel]`, which would otherwise insert an empty path for a
        // missing name.
        ASSERT_TRUE(b.count(rel));
        struct stat sa {}, sb {};
        lstat(path.c_str(), &sa);
        lstat(b[rel].c_str(), &sb);
        // `st_mode` includes the file type, and `lstat` does not follow links, so a link in place
        // of a file or folder fails as well.
        EXPECT_EQ(sa.st_mode, sb.st_mode);
        // Folders are compared by type and mode alone. File times are compared in whole seconds.
        if (S_ISREG(sa.st_mode)) {
            EXPECT_EQ(sha256Of(path), sha256Of(b[rel]));
            EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
        }
        // Folders must carry the mark too, not just files.
        if (marks) {
            char value[128] = {};
            ssize_t n = lgetxattr(b[rel].c_str(), "user.pelix.quarantine", value, sizeof value);
            // `lgetxattr` returns -1 on failure. Stopping here keeps that value from being cast to
            // a huge length below. The value has no terminating zero, hence the strings built from
            // `n`.
            ASSERT_GT(n, 0);
            EXPECT_TRUE(std::string(value, static_cast<size_t>(n)).starts_with("0081;"));
            EXPECT_TRUE(std::string(value, static_cast<size_t>(n)).ends_with(";Pelix Remote;"));
        }
    }
}

// Both programs of one run. A null `viewer` means that the host gave no usable credentials, so
// tests assert it before they use it.
struct Programs {
    std::unique_ptr<ChildProcess> host;
    std::unique_ptr<ChildProcess> viewer;
};

// What a test changes about a run. The argument lists are appended to the ones `startPush` builds,
// and `hostWrapper` is a command that the host is run under, such as strace.
struct RunOptions {
    std::vector<std::string> hostArgs;
    std::vector<std::string> viewerArgs;
    std::map<std::string, std::string> viewerEnv;
    std::map<std::string, std::string> hostEnv;
    std::vector<std::string> hostWrapper;
    // Passed on as `--seconds`. It has to exceed the longest wait for a result in the test; the
    // 120 s waits fit into the default of 150.
    int viewerSeconds = 150;
    bool cliHost = false;
};

// Starts the host, reads its ID and password from its output and starts the viewer with them. It
// returns once the viewer is launched, without waiting for a transfer. `downloads` is the host's
// received-files folder; tests that receive on the viewer pass that side's folder in `viewerArgs`.
Programs startPush(const TestHome& home, const RendezvousProcess& service, const fs::path& downloads, RunOptions o) {
    Programs run;
    ProgramOptions h;
    h.args = {o.cliHost ? "--cli" : "--background", "--print-credentials", "--profile", "host", "--downloads",
              downloads.string()};
    h.args.insert(h.args.end(), o.hostArgs.begin(), o.hostArgs.end());
    h.server = service.udpServer();
    h.ws = service.wsUrl();
    h.env = o.hostEnv;
    // Set after the copy of `hostEnv`, so a test cannot override it.
    h.env["PLXR_NO_CAPTURE"] = "1";
    h.wrapper = o.hostWrapper;
    run.host = startProgram(home, h);
    auto credentials = expectLine(*run.host, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    // The viewer is started after this line because it finds the host by its ID through the same
    // service.
    expectLine(*run.host, "^SERVER online", 20s);
    // The whole match and two captures make three groups. With fewer there is nothing to connect
    // to, and the run goes back without a viewer.
    if (credentials.groups.size() != 3) return run;
    ProgramOptions v;
    v.args = {"--headless", "--profile", "viewer", "--connect", credentials.groups[1], "--password",
              credentials.groups[2], "--seconds", std::to_string(o.viewerSeconds)};
    v.args.insert(v.args.end(), o.viewerArgs.begin(), o.viewerArgs.end());
    v.server = service.udpServer();
    v.ws = service.wsUrl();
    v.env = o.viewerEnv;
    run.viewer = startProgram(home, v);
    return run;
}

// Whether the viewer started its pushes; false when the host never announced file support in its
// host information (the viewer then gives up after about 15 s).
bool pushStarted(ChildProcess& viewer) {
    // The pattern accepts both outcomes, "gửi" (sending) and "máy kia không báo" (the other
    // machine does not announce it), so a refusal is known as soon as it is printed instead of
    // after the full 60 s.
    auto line = viewer.waitForLine(ChildProcess::Stream::out, std::regex("^FILE_TEST (gửi|máy kia không báo)"), 60s);
    return line && line->text.find("gửi") != std::string::npos;
}

// Every host announces file support: a viewer that never starts its pushes is a failure.
#define ASSERT_PUSH_STARTED(run) \
    ASSERT_TRUE(pushStarted(*(run).viewer)) << "the host did not announce file support in its host information"

// One way for the data to travel. The label becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores. `serviceArgs` go to the rendezvous service, and an
// empty `configure` leaves the options at their defaults.
struct PathCase {
    const char* label;
    std::vector<std::string> serviceArgs;
    std::function<void(RunOptions&)> configure;
};

// Lets GoogleTest print the label instead of the bytes of the struct. It is found because it
// shares the namespace of `PathCase`.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class FilePush : public ::testing::TestWithParam<PathCase> {};

TEST_P(FilePush, ArrivesVerifiedWithModesTimesAndMarks) {
    const PathCase& c = GetParam();
    RendezvousProcess::Options serviceOptions;
    serviceOptions.extraArgs = c.serviceArgs;
    RendezvousProcess service(serviceOptions);
    TestHome home;
    Source source(home.path());
    // The name has letters outside ASCII, so command line, file system and the FILE_SAVED lines
    // must all carry UTF-8 unchanged.
    const fs::path downloads = home.path() / "Nhận";
    RunOptions o;
    // Runs before the source arguments are added, because the cases assign `viewerArgs` as a whole
    // and would wipe out anything already there.
    if (c.configure) c.configure(o);
    auto args = source.args();
    o.viewerArgs.insert(o.viewerArgs.end(), args.begin(), args.end());
    Programs run = startPush(home, service, downloads, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    // The total is the sum of the sizes in `Source`. Sent and announced bytes must agree, so a
    // push that skipped an item fails even if it calls itself done.
    expectLine(*run.viewer, R"(^FILE_END viewer send id=\d+ result=done bytes=1904801/1904801 )", 120s);
    expectLine(*run.host, R"(^FILE_END host recv id=\d+ result=done )", 10s);
    expectLine(*run.host, "^FILE_SAVED host " + quoted(downloads / "Album") + "$", 5s);
    expectLine(*run.host, "^FILE_SAVED host " + quoted(downloads / "note.txt") + "$", 5s);
    // Marks are demanded where the file system can store them. The probe folder lies beside
    // `downloads`, so it does not disturb the comparison.
    expectSameTree(source.root, downloads, takesUserAttributes(home.path() / "probe"));
}

// `relay_loss` passes its rate to the service while `datagram_loss` gives it to the viewer through
// the environment, so the two cases lose data at different places. Each must still end with
// identical files.
INSTANTIATE_TEST_SUITE_P(
    Paths, FilePush,
    ::testing::Values(PathCase{"direct", {}, {}}, PathCase{"relay", {}, [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }},
                    PathCase{"relay_loss", {"--relay-loss", "0.1"}, [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }},
                    PathCase{"datagram_loss", {}, [](RunOptions& o) { o.viewerEnv = {{"PLXR_FILE_LOSS", "0.1"}}; }},
                    PathCase{"no_udp", {},
                             [](RunOptions& o) {
                                 // Both ends get the switch; the viewer is also told to use the
                                 // relay.
                                 o.hostArgs = {"--no-udp"};
                                 o.viewerArgs = {"--no-udp", "--force-relay"};
                             }},
                    PathCase{"cli_host", {}, [](RunOptions& o) { o.cliHost = true; }}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

TEST(FileTransfer, TakenNamesGetNumberedAndSeparatePushesBothArrive) {
    RendezvousProcess service;
    TestHome home;
    Source source(home.path());
    const fs::path downloads = home.path() / "in";
    // Both names of the push are taken beforehand, one by an empty folder and one by a file with
    // known content, so merging and overwriting would both show.
    fs::create_directories(downloads / "Album");
    std::ofstream(downloads / "note.txt") << "mine";
    RunOptions o;
    o.viewerArgs = source.args();
    // Makes the two items two transfers with ids of their own. The lines below capture each id in
    // order to wait for the matching end.
    o.viewerEnv = {{"PLXR_TEST_SEPARATE", "1"}};
    Programs run = startPush(home, service, downloads, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    auto first = expectLine(*run.viewer, R"(^FILE_TEST gửi id=(\d+) \(Album\)$)", 60s);
    auto second = expectLine(*run.viewer, R"(^FILE_TEST gửi id=(\d+) \(note.txt\)$)", 5s);
    // Either may finish first: a folder still being listed does not hold back a file that is ready.
    expectLine(*run.viewer, "^FILE_END viewer send id=" + first.groups.at(1) + " result=done ", 60s);
    expectLine(*run.viewer, "^FILE_END viewer send id=" + second.groups.at(1) + " result=done ", 60s);
    expectLine(*run.host, "^FILE_SAVED host " + quoted(downloads / "Album (1)") + "$", 5s);
    // The number goes before the extension of a file, `note (1).txt`, and after the whole name of
    // a folder, `Album (1)`.
    expectLine(*run.host, "^FILE_SAVED host " + quoted(downloads / "note (1).txt") + "$", 10s);
    EXPECT_EQ(readFile(downloads / "note.txt"), "mine");
    // Still empty: the pushed folder was placed beside the existing one, not merged into it.
    EXPECT_TRUE(fs::is_empty(downloads / "Album"));
    expectLine(*run.viewer, "^SUMMARY", 10s);
}

// One transfer that must not succeed. An empty `viewerEnd` or `hostEnd` skips the wait on that
// side. `prepare` is called without a check, so each case needs one, while `configure` and
// `during` may be empty.
struct FaultCase {
    const char* label;
    std::function<void(RunOptions&)> configure;
    std::string viewerEnd;  // pattern after "FILE_END viewer send id=N "
    std::string hostEnd;    // pattern after "FILE_END host recv id=N ", empty: the host hears nothing
    std::function<void(const fs::path& src, const fs::path& downloads)> prepare;
    std::function<void(Programs&, const fs::path& src)> during;  // once the host reports transferring
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class FileFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FileFault, EndsWithItsSentenceAndLeavesNothing) {
    const FaultCase& c = GetParam();
    RendezvousProcess service;
    TestHome home;
    const fs::path src = home.path() / "src";
    const fs::path downloads = home.path() / "in";
    fs::create_directories(src);
    // Comes before the loop that turns each entry of `src` into an argument, since it creates
    // those entries.
    c.prepare(src, downloads);
    RunOptions o;
    if (c.configure) c.configure(o);
    for (auto& e : fs::directory_iterator(src)) {
        o.viewerArgs.push_back("--test-send-file");
        o.viewerArgs.push_back(e.path().string());
    }
    Programs run = startPush(home, service, downloads, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    if (c.during) {
        // Waits until the receive is under way, so the disturbance hits a transfer with unfinished
        // data and not its negotiation.
        expectLine(*run.host, R"(^FILE host recv id=\d+ phase=transferring)", 60s);
        c.during(run, src);
    }
    if (!c.viewerEnd.empty()) expectLine(*run.viewer, R"(^FILE_END viewer send id=\d+ )" + c.viewerEnd, 90s);
    if (!c.hostEnd.empty()) expectLine(*run.host, R"(^FILE_END host recv id=\d+ )" + c.hostEnd, 90s);
    // The staging folder goes with the transfer's end.
    EXPECT_TRUE(folderEmpty(downloads) || fs::is_symlink(downloads)) << "left in " << downloads;
    // A link is left in place, so what counts is its target: nothing may have been written through
    // it.
    if (fs::is_symlink(downloads)) {
        EXPECT_TRUE(folderEmpty(fs::read_symlink(downloads)));
    }
}

// The file must be large enough for the transfer to be still running when a cancel, a kill or a
// rewrite strikes. With 24,000,000 bytes it is well above what the successful pushes send.
const auto kBig = [](const fs::path& src, const fs::path&) { writeRandom(src / "big.bin", 24'000'000, 9); };

// The two ends of a cancel print different sentences: the side that stops reports its own act, and
// the other names who stopped. `killed_viewer` expects nothing from the viewer, as a killed
// process prints no more lines. `source_rewritten` cuts the file to 1,000 bytes, so the viewer can
// no longer deliver the 24,000,000 it began with.
INSTANTIATE_TEST_SUITE_P(
    Faults, FileFault,
    ::testing::Values(
        FaultCase{"sender_cancel", [](RunOptions& o) { o.viewerArgs = {"--force-relay", "--test-cancel-after", "2"}; },
                  "result=cancelled .* detail=Đã huỷ$", "result=cancelled .* detail=Bên gửi đã huỷ$", kBig, {}},
        FaultCase{"receiver_cancel",
                  [](RunOptions& o) {
                      // The same switch as in `sender_cancel`, given to the host instead, which
                      // makes the receiver the one that stops.
                      o.hostArgs = {"--test-cancel-after", "1"};
                      o.viewerArgs = {"--force-relay"};
                  },
                  "result=cancelled .* detail=Bên nhận đã dừng nhận$", "result=cancelled .* detail=Đã dừng nhận$",
                  kBig, {}},
        FaultCase{"killed_viewer", [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }, "",
                  "result=failed .* detail=Mất kết nối trước khi nhận xong — đã xoá phần nhận dở$", kBig,
                  [](Programs& run, const fs::path&) { run.viewer->kill(); }},
        FaultCase{"source_rewritten", [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }, "result=failed .* detail=«big.bin» đã bị sửa",
                  "result=failed ", kBig,
                  [](Programs&, const fs::path& src) { fs::resize_file(src / "big.bin", 1000); }},
        FaultCase{"linked_downloads", {}, "result=failed .* không phải thư mục thường \\(có thể là liên kết\\)",
                  "result=failed .* không phải thư mục thường",
                  [](const fs::path& src, const fs::path& downloads) {
                      // Ten bytes rule out size and space as causes, which leaves the link as the
                      // reason for the refusal.
                      writeRandom(src / "a.txt", 10, 1);
                      fs::create_directories(downloads.parent_path() / "elsewhere");
                      // The target exists and is an ordinary folder, so following the link would
                      // work. The test expects a refusal all the same and then checks that
                      // `elsewhere` is empty.
                      fs::create_directory_symlink(downloads.parent_path() / "elsewhere", downloads);
                  },
                  {}},
        FaultCase{"no_free_space", {}, "result=failed .* detail=Máy nhận chỉ còn trống .*, cần 1,1 TB \\(chừa thêm 256 MB\\)\\.$",
                  "result=failed .*detail=Máy nhận chỉ còn trống",
                  [](const fs::path& src, const fs::path&) {
                      fs::create_directories(src / "huge");
                      // 256 files of 4,294,967,296 bytes make 1,099,511,627,776, shown as "1,1
                      // TB", and being sparse they cost the source almost nothing. Each has
                      // exactly the permitted 4 GiB, so free space decides here. `file_over_4_gib`
                      // adds one byte to that size and is refused for the size, before the host
                      // hears of it.
                      for (int i = 0; i < 256; ++i) makeSparse(src / "huge" / std::to_string(i), 1ll << 32);
                  },
                  {}},
        FaultCase{"file_over_4_gib", {}, "result=failed .* detail=«big» nặng 4,3 GB — mỗi tệp tối đa 4 GB\\.$", "",
                  [](const fs::path& src, const fs::path&) { makeSparse(src / "big", (1ll << 32) + 1); }, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

// The host's file-system calls fail from outside: strace answers the named calls with an error
// instead of running them (only those calls stop the host, through a seccomp filter).
struct InjectCase {
    const char* label;
    // Used twice, to choose the calls that are traced and the calls that fail, so both lists stay
    // equal.
    std::string calls;  // strace syscall list
    std::string error;  // errno name
    // Before the push: what the received-files folder already holds.
    std::function<void(const fs::path& downloads)> prepare;
    // Must begin with `result=done` when the transfer is to succeed: the outcome expected from the
    // viewer is derived from that prefix.
    std::string hostEnd;  // pattern after "FILE_END host recv id=N "
    // After both ends finished: what the folder must hold now.
    std::function<void(ChildProcess& host, const fs::path& src, const fs::path& downloads)> check;
};

void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.label; }

// Tries the flags of the real wrapper on `true`. A strace that rejects an option, or may not trace
// here, exits with an error. A timeout yields no exit code, which does not equal 0 either. `true`
// need not call getppid, since accepting the injection is what is tested.
bool straceInjects() {
    ChildProcess probe("strace", {"-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e", "trace=getppid", "-e",
                                  "inject=getppid:error=EPERM", "true"});
    return probe.waitForExit(20s) == 0;
}

// Nothing but what the check expects: no staging folder, no partial item.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    // Hidden names are listed too, so a forgotten staging folder spoils the comparison whatever it
    // is called.
    for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Here the taken folder has content, so the check can also tell that nothing was added to it.
const auto kTakenNames = [](const fs::path& downloads) {
    writeRandom(downloads / "Album" / "mine.bin", 1000, 7);
    std::ofstream(downloads / "note.txt") << "mine";
};

const auto kFailedLeavesNothing = [](ChildProcess&, const fs::path&, const fs::path& downloads) {
    EXPECT_TRUE(folderEmpty(downloads)) << "left in " << downloads;
};

const auto kPlacedBesideTakenNames = [](ChildProcess&, const fs::path& src, const fs::path& downloads) {
    // Comparing the exact set proves three things at once: the old names remain, the new ones are
    // numbered, and nothing else is left.
    EXPECT_EQ(namesIn(downloads), (std::set<std::string>{"Album", "Album (1)", "note.txt", "note (1).txt"}));
    EXPECT_EQ(namesIn(downloads / "Album"), std::set<std::string>{"mine.bin"});
    EXPECT_EQ(readFile(downloads / "note.txt"), "mine");
    EXPECT_EQ(sha256Of(src / "note.txt"), sha256Of(downloads / "note (1).txt"));
    const fs::path placed = downloads / "Album (1)";
    expectSameTree(src / "Album", placed, false);
    // `expectSameTree` leaves out the root it is given, so the mode of the placed folder is
    // checked here. The mask drops the file type and keeps the permission bits.
    struct stat st {};
    ASSERT_EQ(stat(placed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
};

class FileInjectedFault : public ::testing::TestWithParam<InjectCase> {};

TEST_P(FileInjectedFault, BehavesAsPromised) {
    const InjectCase& c = GetParam();
    // Asked before any service starts. A machine without a working strace reports the case as
    // skipped, not failed.
    if (!straceInjects()) GTEST_SKIP() << "strace cannot inject system call errors here";
    RendezvousProcess service;
    TestHome home;
    Source source(home.path());
    const fs::path downloads = home.path() / "in";
    fs::create_directories(downloads);
    if (c.prepare) c.prepare(downloads);
    RunOptions o;
    o.viewerArgs = source.args();
    // `-f` covers the host's threads and children, and `--seccomp-bpf` depends on it. There is no
    // limit on how often the error is injected, so each matching call fails, not just the first.
    // strace's own output goes to /dev/null and stays out of the host's lines, which one check
    // counts.
    o.hostWrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e", "trace=" + c.calls,
                     "-e", "inject=" + c.calls + ":error=" + c.error};
    Programs run = startPush(home, service, downloads, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    expectLine(*run.host, R"(^FILE_END host recv id=\d+ )" + c.hostEnd, 120s);
    const bool done = c.hostEnd.starts_with("result=done");
    // Both ends must agree: a failure while the host writes has to reach the viewer as a failure,
    // even if all bytes were sent.
    expectLine(*run.viewer, std::string(R"(^FILE_END viewer send id=\d+ result=)") + (done ? "done" : "failed"), 30s);
    // Runs after both ends reported their result, so the folder is looked at once the receive is
    // over.
    c.check(*run.host, source.root, downloads);
}

// The error decides the outcome, not just the call: a missing attribute feature (EOPNOTSUPP) is
// tolerated with a warning, while a refusal (EACCES) ends the receive. Likewise EINVAL and ENOSYS
// from `renameat2` lead to another way of placing, with the same final names.
INSTANTIATE_TEST_SUITE_P(
    Injected, FileInjectedFault,
    ::testing::Values(
        // No user attributes: one warning for the whole transfer, and everything arrives.
        InjectCase{"xattr_unsupported", "fsetxattr,lsetxattr,setxattr", "EOPNOTSUPP", {}, "result=done ",
                   [](ChildProcess& host, const fs::path& src, const fs::path& downloads) {
                       expectSameTree(src, downloads, false);
                       int warnings = 0;
                       // The source holds 12 items, folders included. A warning for each would
                       // give 12, where exactly one is allowed.
                       for (const auto& line : host.lines(ChildProcess::Stream::err)) {
                           warnings += line.find("không hỗ trợ thuộc tính mở rộng") != std::string::npos;
                       }
                       EXPECT_EQ(warnings, 1);
                   }},
        // Other attribute errors stop the receive.
        InjectCase{"xattr_refused", "fsetxattr,lsetxattr,setxattr", "EACCES", {},
                   "result=failed .* detail=Không gắn được dấu cách ly cho «.*» \\(ổ đĩa không hỗ trợ\\?\\) — đã "
                   "dừng nhận để an toàn\\.$",
                   kFailedLeavesNothing},
        // Without an exclusive rename, placing falls back to forms that never replace either.
        InjectCase{"rename_invalid", "renameat2", "EINVAL", kTakenNames, "result=done ", kPlacedBesideTakenNames},
        InjectCase{"rename_missing", "renameat2", "ENOSYS", kTakenNames, "result=done ", kPlacedBesideTakenNames},
        InjectCase{"write_no_space", "pwrite64", "ENOSPC", {},
                   "result=failed .* detail=Máy nhận hết dung lượng trống khi ghi tệp\\.$", kFailedLeavesNothing},
        InjectCase{"write_over_quota", "pwrite64", "EDQUOT", {},
                   "result=failed .* detail=Tài khoản ở máy nhận hết hạn mức dung lượng khi ghi tệp\\.$",
                   kFailedLeavesNothing},
        // A write-back error is never reported as a finished receive.
        InjectCase{"sync_fails", "fsync,fdatasync,syncfs", "EIO",
                   {}, "result=failed .* detail=Không ghi tệp được: .*\\.$", kFailedLeavesNothing}),
    [](const ::testing::TestParamInfo<InjectCase>& info) { return std::string(info.param.label); });

// The viewer fetches the host's copied items ("--test-clipboard-files" stands in for the clipboard).
class ClipboardFetch : public ::testing::TestWithParam<PathCase> {};

// The direction is reversed: the host sends and the viewer receives. The results are therefore
// `viewer recv` and `host send`, and the viewer gets a `--downloads` folder of its own.
TEST_P(ClipboardFetch, PullsTheCopiedItemsVerified) {
    const PathCase& c = GetParam();
    RendezvousProcess::Options serviceOptions;
    serviceOptions.extraArgs = c.serviceArgs;
    RendezvousProcess service(serviceOptions);
    TestHome home;
    Source source(home.path());
    const fs::path downloads = home.path() / "V";
    RunOptions o;
    if (c.configure) c.configure(o);
    // The order matters, as the viewer's announcement below lists the items as they were given:
    // note.txt, then Album. This assignment replaces any `hostArgs` from `configure`; the cases
    // below set just `viewerArgs`.
    o.hostArgs = {"--test-clipboard-files", (source.root / "note.txt").string(), "--test-clipboard-files",
                  (source.root / "Album").string()};
    o.viewerArgs.insert(o.viewerArgs.end(), {"--test-pull", "--downloads", downloads.string()});
    Programs run = startPush(home, service, home.path() / "host-in", o);
    ASSERT_TRUE(run.viewer);
    expectLine(*run.viewer, "^FILE_TEST máy kia đang chép 2 mục: note.txt, Album$", 60s);
    expectLine(*run.viewer, R"(^FILE_END viewer recv id=\d+ result=done bytes=1904801/1904801 )", 120s);
    expectLine(*run.host, R"(^FILE_END host send id=\d+ result=done )", 10s);
    expectLine(*run.viewer, "^FILE_SAVED viewer " + quoted(downloads / "note.txt") + "$", 5s);
    expectLine(*run.viewer, "^FILE_SAVED viewer " + quoted(downloads / "Album") + "$", 5s);
    // Contents, modes and times are compared; the quarantine mark is not checked for a pull.
    expectSameTree(source.root, downloads, false);
    expectLine(*run.viewer, "^SUMMARY", 10s);
    // The viewer must end by itself with code 0. If it is still running after 20 s the optional is
    // empty and the comparison fails.
    EXPECT_EQ(run.viewer->waitForExit(20s), std::optional<int>(0));
}

// The lambdas may assign `viewerArgs` because the test adds its pull arguments afterwards.
INSTANTIATE_TEST_SUITE_P(
    Paths, ClipboardFetch,
    ::testing::Values(PathCase{"direct", {}, {}}, PathCase{"relay", {}, [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }},
                    PathCase{"relay_loss", {"--relay-loss", "0.1"}, [](RunOptions& o) { o.viewerArgs = {"--force-relay"}; }}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// A plain test that shares its suite name with the parameterised ones. Those run as
// `Paths/ClipboardFetch`, so a filter for one form does not select the other.
TEST(ClipboardFetch, GoneItemFailsOnBothSidesAndAPushAndAPullShareARun) {
    RendezvousProcess service;
    TestHome home;
    Source source(home.path());
    const fs::path downloads = home.path() / "V";
    const fs::path hostIn = home.path() / "host-in";
    {
        // The block ends the first pair of programs before the second starts, since both runs use
        // the same home and the same profile names.
        RunOptions o;
        // This file is not created anywhere: the host announces its name, and the failure shows
        // when the item is to be read. Both ends must give the same sentence.
        o.hostArgs = {"--test-clipboard-files", (home.path() / "gone.txt").string()};
        o.viewerArgs = {"--test-pull", "--downloads", downloads.string()};
        Programs run = startPush(home, service, hostIn, o);
        ASSERT_TRUE(run.viewer);
        expectLine(*run.viewer, "^FILE_TEST máy kia đang chép 1 mục: gone.txt$", 60s);
        expectLine(*run.viewer, R"(^FILE_END viewer recv id=\d+ result=failed .* detail=Không đọc được «gone.txt»\.$)", 30s);
        expectLine(*run.host, R"(^FILE_END host send id=\d+ result=failed .* detail=Không đọc được «gone.txt»\.$)", 10s);
        expectLine(*run.viewer, "^SUMMARY", 10s);
        EXPECT_TRUE(folderEmpty(downloads));
    }
    RunOptions o;
    o.hostArgs = {"--test-clipboard-files", (source.root / "note.txt").string()};
    // One viewer session carries both directions: it pulls note.txt from the host and pushes Album
    // to it. Separate target folders keep the results apart.
    o.viewerArgs = {"--test-pull", "--downloads", downloads.string(), "--test-send-file", (source.root / "Album").string()};
    Programs run = startPush(home, service, hostIn, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    expectLine(*run.viewer, R"(^FILE_END viewer recv id=\d+ result=done )", 120s);
    expectLine(*run.viewer, R"(^FILE_END viewer send id=\d+ result=done )", 120s);
    expectLine(*run.viewer, "^SUMMARY", 20s);
    EXPECT_EQ(sha256Of(downloads / "note.txt"), sha256Of(source.root / "note.txt"));
    EXPECT_EQ(sha256Of(hostIn / "Album/photos/a.bin"), sha256Of(source.root / "Album/photos/a.bin"));
}

// Outside the default run (CTest label "long"): a stream of 5 GiB, past every 32-bit offset, from
// two sparse files with marks around the 4 GiB point of the stream and at the ends of each file.
TEST(FileTransferLong, FiveGibStreamArrivesVerified) {
    RendezvousProcess service;
    TestHome home;
    const fs::path src = home.path() / "src" / "Big";
    fs::create_directories(src);
    const off_t kGib = 1ll << 30;
    // The rest of both files reads as zeros, so a block of zeros stored at a wrong offset would go
    // unnoticed by the hash. The marks give the critical places content that does.
    struct Mark {
        const char* file;
        off_t at;
    };
    makeSparse(src / "a.bin", 3 * kGib);
    makeSparse(src / "b.bin", 2 * kGib);
    // The stream's 4 GiB point lies 1 GiB into b.bin.
    for (const Mark& m : {Mark{"a.bin", 0}, Mark{"a.bin", 3 * kGib - 1000}, Mark{"b.bin", 0},
                          Mark{"b.bin", kGib - 2000}, Mark{"b.bin", 2 * kGib - 777}}) {
        // Seeded with the offset, which keeps the content repeatable from run to run.
        std::mt19937 random(static_cast<unsigned>(m.at));
        // Cut at the end of the file, so writing does not lengthen it: 3 GiB - 1000 leaves 1000
        // bytes in a.bin and 2 GiB - 777 leaves 777 in b.bin. The mark at 1 GiB - 2000 in b.bin
        // keeps its 4000 bytes, 2000 on each side of the 4 GiB point of the stream.
        std::string data(std::min<off_t>(4000, (m.file == std::string("a.bin") ? 3 : 2) * kGib - m.at), 0);
        for (auto& c : data) c = static_cast<char>(random());
        int fd = ::open((src / m.file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), m.at), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    // Received bytes are real: on tmpfs when it has room, else beside the test's home.
    fs::path downloads = home.path() / "in";
    std::error_code ec;
    // Asks for more than 6 GiB, one above the 5 GiB to be received. The error code overload turns
    // a missing /dev/shm into the fallback instead of an exception.
    if (auto space = fs::space("/dev/shm", ec); !ec && space.available > 6 * static_cast<uintmax_t>(kGib)) {
        downloads = fs::path("/dev/shm") / home.path().filename();
    }
    // /dev/shm is outside the test's home, so the folder needs its own removal. Declared before
    // `run`, it is destroyed after the programs' handles, and it also runs when an assertion
    // leaves the test early. The error code keeps the destructor from throwing.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{downloads};
    RunOptions o;
    o.viewerArgs = {"--test-send-file", src.string()};
    // Longer than the 1400 s wait below, so the viewer's session does not end while the transfer
    // is still allowed to run.
    o.viewerSeconds = 1500;
    Programs run = startPush(home, service, downloads, o);
    ASSERT_TRUE(run.viewer);
    ASSERT_PUSH_STARTED(run);
    // 3 GiB + 2 GiB = 5,368,709,120 bytes. A counter of 32 bits would wrap around and show
    // 1,073,741,824.
    expectLine(*run.viewer, R"(^FILE_END viewer send id=\d+ result=done bytes=5368709120/5368709120 )", 1400s);
    expectLine(*run.host, R"(^FILE_END host recv id=\d+ result=done )", 30s);
    expectLine(*run.host, "^FILE_SAVED host " + quoted(downloads / "Big") + "$", 10s);
    for (const char* name : {"a.bin", "b.bin"}) {
        SCOPED_TRACE(name);
        // Checked besides the hash so that a cut or lengthened file is reported with its size.
        EXPECT_EQ(fs::file_size(src / name), fs::file_size(downloads / "Big" / name));
        EXPECT_EQ(sha256Of(src / name), sha256Of(downloads / "Big" / name));
    }
}

}  // namespace
}  // namespace pelix::e2e
