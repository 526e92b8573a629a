// Self-update end to end: real bundles of the program, a local HTTPS feed with a throw-away CA,
// the swap and the relaunch.
#include "e2e/program_fixture.h"
#include "support/program_environment.h"
#include "support/session_bus.h"
#include "support/time_scale.h"
#include "support/x_server.h"
#include "update/archive_writer.h"
#include "update/code_signature.h"
#include "update/update_fixtures.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include "core/support/app_bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace pelix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Reads up to the end of the file instead of asking for its size, which suits /proc entries, and
// keeps NUL bytes. A file that cannot be opened gives an empty string and no error; processEnded
// and processWithEnvironment rely on that when a process vanishes while they look at it.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the missing parent folders first, so a table row can write www/<row>/latest.json straight
// away. An existing file is replaced.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Splits the format of /proc/<pid>/environ and cmdline, where a NUL ends each entry: "a\0b\0"
// gives {"a", "b"}. Text after the last NUL is dropped, and an empty entry is kept as an empty
// string.
std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

struct UpdateRun {
    // Laid over the defaults that start() sets, so a test names just what differs. The value
    // "<unset>" removes the variable from the program's environment instead of setting it.
    std::map<std::string, std::string> env;
    std::vector<std::string> args = {"--background", "--seconds", "30", "--profile", "upd"};
    std::vector<std::string> wrapper;  // a program that runs the bundle's executable, e.g. unshare
};

// Gives each test a home, a folder served by the feed server, and separate roots for installed
// bundles and for releases. A test installs a bundle, publishes a newer one under www and calls
// start(), which points the program at this server's feed and certificate authority.
class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<testing::FeedServer>(www.path()); }

    // With a wrapper, its first word becomes the program and the bundle's executable follows the
    // wrapper's other words, then run.args. For {"unshare", "-m", "sh", "-c", script, folder} the
    // script therefore sees the folder as $0, and the executable with its arguments as "$@".
    std::unique_ptr<ChildProcess> start(const fs::path& program, const UpdateRun& run) {
        ChildProcess::Options child;
        child.program = run.wrapper.empty() ? program.string() : run.wrapper[0];
        if (!run.wrapper.empty()) {
            child.args.assign(run.wrapper.begin() + 1, run.wrapper.end());
            child.args.push_back(program.string());
        }
        child.args.insert(child.args.end(), run.args.begin(), run.args.end());
        // The rendezvous addresses point at the loopback interface, where this fixture starts no
        // service: the update has to work without being online. The feed address and the authority
        // come from the test's own server.
        child.env = {{"HOME", home.path().string()},
                     {"PLXR_CREDENTIAL_STORE", "file"},
                     {"LC_ALL", "C.UTF-8"},
                     {"PLXR_SERVER", "127.0.0.1:9"},
                     {"PLXR_WS", "ws://127.0.0.1:9/pelix-remote/ws"},
                     {"PLXR_UPDATE_TEST", "1"},
                     {"PLXR_UPDATE_DELAY", "0"},
                     {"PLXR_UPDATE_URL", server->url("latest.json")},
                     {"PLXR_UPDATE_TEST_CA", server->authority().string()}};
        // The run's values come after the defaults and win over them; the fault table uses this to
        // give each row its own PLXR_UPDATE_URL.
        for (const auto& [name, value] : run.env) child.env[name] = value;
        // Runs after the merge, so a default can be unset too. erase() returns the following
        // element, so the iterator is advanced only when nothing was erased.
        for (auto it = child.env.begin(); it != child.env.end();) {
            if (it->second == "<unset>") {
                child.unsetEnv.push_back(it->first);
                it = child.env.erase(it);
            } else {
                ++it;
            }
        }
        isolateProgramEnvironment(child);
        return std::make_unique<ChildProcess>(std::move(child));
    }

    // A release of the real program: the bundle in its own folder, zipped into www/<name>.zip with
    // the feed www/latest.json.
    fs::path installRealBundle(const std::string& version) {
        // One folder per version, with nothing else in it: the umask test counts the entries
        // beside the installed bundle to see that the update left nothing behind.
        fs::path folder = installRoot.path() / version;
        fs::create_directories(folder);
        return testing::makeBundle(folder, version, PELIX_REMOTE_BIN);
    }
    // The archive has to be complete before the feed is written, because the feed is derived from
    // the archive file. A second call with the same feedPath replaces the feed, while archives of
    // different versions stay side by side.
    void publish(const fs::path& app, const std::string& version, const std::string& feedPath = "latest.json") {
        fs::path archive = www / ("pelix-remote-" + version + ".zip");
        ArchiveWriter::zipFolder(app, archive);
        writeText(www / feedPath, testing::feedFor(archive, version, server->url(archive.filename().string())));
    }

    TestHome home;
    TempFolder www;
    TempFolder installRoot;
    TempFolder releases;
    // Declared last and so destroyed first: the server is gone before the folder it serves is
    // removed.
    std::unique_ptr<testing::FeedServer> server;
};

// Finds a relaunched copy, which is no child of the test, by an environment entry it inherited.
// The process that was started with the same entry is left out through `except`. Processes whose
// environment cannot be read count as not matching, and the first match is returned, so the entry
// must be unique to the run.
std::optional<pid_t> processWithEnvironment(const std::string& entry, pid_t except) {
    for (const auto& proc : fs::directory_iterator("/proc")) {
        std::string name = proc.path().filename().string();
        // /proc also holds names such as "self" and "meminfo", on which stoi would throw or which
        // are no process of their own.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (pid == except) continue;
        for (const auto& e : nulSeparated(readAll(proc.path() / "environ"))) {
            if (e == entry) return pid;
        }
    }
    return std::nullopt;
}

// Whether the process has ended within the time-out: gone, or a zombie that its new parent has
// not reaped yet (a relaunched copy is no child of the test).
bool processEnded(pid_t pid, std::chrono::milliseconds timeout) {
    // The state is looked at before the deadline, so a time-out of 0 still makes one full check.
    // Relaunched::running() depends on that.
    const auto until = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself contain spaces or a ")", so the
        // last ")" is the one that ends it. The state letter follows: in "123 (pelix-remote) Z 1
        // ..." the three characters from there are ") Z", a zombie.
        const size_t name = stat.rfind(')');
        if (stat.empty() || (name != std::string::npos && stat.compare(name, 3, ") Z") == 0)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// A copy of the program that the updater started: ended with SIGTERM when the test is done with it.
class Relaunched {
public:
    explicit Relaunched(pid_t pid) : pid_(pid) {}
    // Also runs when a failed ASSERT leaves the test early, so the relaunched copy does not
    // outlive the test.
    ~Relaunched() { end(); }
    bool running() { return !processEnded(pid_, 0ms); }
    // SIGTERM, then the wait for the process to be gone; false when it is still there.
    bool end() {
        // After the first call pid_ is -1 and further calls, the destructor's included, do
        // nothing. Without this check kill(-1, ...) would signal every process this user may
        // signal.
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        bool ended = processEnded(pid_, 15s);
        // A copy that ignores SIGTERM is removed by force so that it cannot disturb later tests,
        // but the result stays false, for the caller to report.
        if (!ended) ::kill(pid_, SIGKILL);
        // The number may be given to another process once this one is gone, so it is forgotten
        // here.
        pid_ = -1;
        return ended;
    }

private:
    pid_t pid_;
};

// Sets the umask of this process, and so of the programs it starts, for the life of the object.
class Umask {
public:
    // umask() sets the new mask and returns the previous one, so a single call both applies the
    // mask and saves what the destructor puts back.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// The whole update as a user sees it, under the usual umask and under one that keeps everything
// private: the bundle that results must still be exactly the signed one.
class UpdateE2EUmask : public UpdateE2E, public ::testing::WithParamInterface<mode_t> {};

// Follows one update from the first check to the relaunched copy, then examines the bundle on disk
// and, through /proc, the executable, arguments and environment of the new process.
TEST_P(UpdateE2EUmask, InstallsTheNewerBundleAndRelaunchesIt) {
    // In force before the bundles are made and inherited by the program, so that the updater
    // unpacks and swaps under the same mask.
    Umask mask(GetParam());
    fs::path installed = installRealBundle("1.0.0");
    fs::path newer = testing::makeBundle(releases.path(), "1.0.1", PELIX_REMOTE_BIN);
    publish(newer, "1.0.1");

    // The process id and the time make the entry unique, so processWithEnvironment cannot pick up
    // a copy left by another run.
    const std::string mark = "PLXR_E2E_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    UpdateRun run;
    run.env[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
    run.env["E2E_PLAIN_VARIABLE"] = "kept";
    auto program = start(installed / "bin" / "pelix-remote", run);

    // The relaunched copy inherits standard output, so the lines of both copies arrive in one
    // stream: the old copy's up to "installing", the new one's from "UPDATED" on. Each search
    // starts after the previous match, which keeps the second "UPDATE checking" from being
    // satisfied by the first.
    size_t at = 0;
    for (const char* line : {"^UPDATE checking$", "^UPDATE downloading\\(\"1\\.0\\.1\"\\)$", "^UPDATE ready\\(\"1\\.0\\.1\"\\)$",
                             "^UPDATE installing\\(\"1\\.0\\.1\"\\)$", "^UPDATED 1\\.0\\.0 -> 1\\.0\\.1$", "^UPDATE checking$",
                             "^UPDATE upToDate$"}) {
        at = expectLine(*program, line, 60s, at).index + 1;
    }
    EXPECT_EQ(program->waitForExit(30s), 0) << program->transcript();

    auto info = readBundleInfo(installed);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.0.1");
    EXPECT_NO_THROW(CodeSignature::verify(installed, UpdateSigning::builtInPublicKey()));
    // Exactly one entry, the bundle itself: neither the old copy nor a staging folder is left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);

    auto relaunched = processWithEnvironment(mark, program->pid());
    ASSERT_TRUE(relaunched) << program->transcript();
    fs::path proc = "/proc/" + std::to_string(*relaunched);
    // The link names the file the process really runs, so this shows that the new copy was started
    // from the installed place and not from the folder it was unpacked in.
    EXPECT_EQ(fs::read_symlink(proc / "exe"), installed / "bin" / "pelix-remote");
    auto args = nulSeparated(readAll(proc / "cmdline"));
    // The first entry is the program's own name and is skipped; the remaining arguments must be
    // handed on unchanged and in order.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), run.args);
    auto env = nulSeparated(readAll(proc / "environ"));
    // One variable unknown to the program, one that controls the updater and HOME: the environment
    // has to pass through the relaunch whichever kind it is.
    for (const std::string& entry :
         std::vector<std::string>{"E2E_PLAIN_VARIABLE=kept", "PLXR_UPDATE_DELAY=0", "HOME=" + home.path().string()}) {
        EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
    }
    ::kill(*relaunched, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Masks, UpdateE2EUmask, ::testing::Values(mode_t(0022), mode_t(0027), mode_t(0077)),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // names such as "umask022". Eight characters and the closing NUL fit
                             // well into the buffer.
                             char name[16];
                             std::snprintf(name, sizeof name, "umask%03o", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

// Two profiles share one cache folder; started together, each checks and downloads on its own.
// The release is padded so that the two downloads overlap; its program ends at once, so neither
// copy is replaced by a relaunched one.
TEST_F(UpdateE2E, TwoProfilesStartedTogetherEachDownloadTheirOwnCopy) {
    // Each profile gets an installation of its own, because both copies swap their bundle in this
    // test.
    std::vector<fs::path> installed;
    for (const char* name : {"a", "b"}) {
        fs::create_directories(installRoot / name);
        installed.push_back(testing::makeBundle(installRoot / name, "1.0.0", PELIX_REMOTE_BIN));
    }
    fs::path release = testing::makeBundle(releases.path(), "1.0.1");
    {
        // The inner block closes the stream, so the padding is completely on disk before the
        // bundle is signed and zipped.
        std::ofstream padding(release / "padding.bin", std::ios::binary);
        // Random words hardly compress, so the archive stays about as large as the padding:
        // 3,145,728 words of 8 bytes, 24 MiB. The fixed seed gives the same bytes in every run.
        std::mt19937_64 random(26);
        for (int i = 0; i < (24 << 20) / 8; ++i) {
            uint64_t word = random();
            padding.write(reinterpret_cast<const char*>(&word), sizeof word);
        }
    }
    // A fixed mode, whatever the umask the tests run under, set before the signature is made.
    fs::permissions(release / "padding.bin", fs::perms(0644));
    // The padding was added after makeBundle, so the bundle has to be signed once more for the
    // signature to cover it.
    testing::signBundle(release);
    publish(release, "1.0.1");

    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (const char* profile : {"a", "b"}) {
        UpdateRun run;
        run.args = {"--background", "--seconds", "60", "--profile", profile};
        // programs.size() is still the count before this push: 0 picks the installation of "a", 1
        // that of "b".
        programs.push_back(start(installed[programs.size()] / "bin" / "pelix-remote", run));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(i);
        // "failed" is matched as well, so that a failed download shows its message at once instead
        // of running into the time-out.
        auto outcome =
            programs[i]->waitForLine(ChildProcess::Stream::out, std::regex("^UPDATE (ready|failed).*"), 120s);
        ASSERT_TRUE(outcome) << programs[i]->transcript();
        EXPECT_EQ(outcome->text, "UPDATE ready(\"1.0.1\")");
        // The swap itself succeeded, as the version on disk shows; what failed is the relaunch,
        // since the new program ends at once. The old process therefore goes on and can be stopped
        // with status 0 below.
        expectLine(*programs[i], "^UPDATE failed\\(\"Đã cài bản 1\\.0\\.1, hãy mở lại Pelix Remote\\.\"\\)$", 60s);
        EXPECT_EQ(readBundleInfo(installed[i])->version, "1.0.1");
    }
    for (auto& program : programs) EXPECT_EQ(program->stop(), 0) << program->transcript();
    // Each copy took its work folder with it.
    fs::path work = home.path() / ".cache/app.pelix.remote/update";
    EXPECT_TRUE(fs::is_empty(work));
}

// Runs a table of broken feeds and archives against one installed bundle. Every row changes one
// thing in an otherwise valid release, so that the expected message belongs to that fault alone.
// Sharing the installation works because no row may alter it, which is checked after each one.
TEST_F(UpdateE2E, EveryFaultIsReportedAndTheBundleStaysAsItWas) {
    fs::path installed = installRealBundle("1.0.0");
    const std::string installedSignature = readAll(installed / "CodeSignature.json");

    // Small signed bundles: a script in place of the program.
    auto fakeArchive = [&](const std::string& name, const std::string& version,
                           const std::function<void(const fs::path& app)>& change = {}) {
        // The row's name separates the folders under releases and www, so the rows' files do not
        // mix.
        fs::path folder = releases / name;
        fs::create_directories(folder);
        auto app = testing::makeBundle(folder, version);
        // Applied after makeBundle and before zipping: the change ends up in the archive, but the
        // bundle is not signed again.
        if (change) change(app);
        fs::path archive = www / name / "app.zip";
        fs::create_directories(archive.parent_path());
        ArchiveWriter::zipFolder(app, archive);
        return archive;
    };
    // Builds a valid feed and returns it parsed, so that a row can spoil a single field. The
    // address follows from the archive's place under www: www/b64/app.zip is served as
    // "b64/app.zip".
    auto feedJson = [&](const fs::path& archive, const std::string& version) {
        return nlohmann::json::parse(testing::feedFor(archive, version, server->url(
                                                          archive.lexically_relative(www.path()).generic_string())));
    };
    // For archives put together entry by entry, with names, links and modes that zipping an
    // ordinary bundle would not produce.
    auto rawArchive = [&](const std::string& name, const testing::ZipBuilder& zip) {
        fs::path archive = www / name / "app.zip";
        fs::create_directories(archive.parent_path());
        zip.write(archive);
        return archive;
    };

    struct Row {
        std::string name;
        std::function<std::string()> prepare;  // returns the feed address
        // Empty when the text depends on the size of the archive, which is known only after
        // prepare() has run; the loop below then works it out.
        std::string failure;
    };
    const std::string prefix = "Không kiểm tra được bản mới: ";
    std::vector<Row> rows = {
        {"404", [&] { return server->url("404/latest.json"); }, prefix + "máy chủ trả mã 404"},
        {"size+1",
         [&] {
             // With an archive of 5000 bytes the feed announces 5001; the transfer ends early and
             // the message gives 5000 ≠ 5001.
             auto feed = feedJson(fakeArchive("size+1", "1.0.1"), "1.0.1");
             feed["size"] = feed["size"].get<uint64_t>() + 1;
             writeText(www / "size+1/latest.json", feed.dump());
             return server->url("size+1/latest.json");
         },
         ""},
        {"size-1",
         [&] {
             // With an archive of 5000 bytes the feed announces 4999; the transfer is cut off one
             // byte past that, and the message gives 5000 ≠ 4999.
             auto feed = feedJson(fakeArchive("size-1", "1.0.1"), "1.0.1");
             feed["size"] = feed["size"].get<uint64_t>() - 1;
             writeText(www / "size-1/latest.json", feed.dump());
             return server->url("size-1/latest.json");
         },
         ""},
        {"sha256",
         [&] {
             auto feed = feedJson(fakeArchive("sha256", "1.0.1"), "1.0.1");
             // A well-formed digest of the right length that does not belong to the archive. The
             // size is correct, so the download itself completes.
             feed["sha256"] = std::string(64, 'A');
             writeText(www / "sha256/latest.json", feed.dump());
             return server->url("sha256/latest.json");
         },
         prefix + "gói tải về sai mã SHA-256"},
        {"other key",
         [&] {
             auto archive = fakeArchive("otherkey", "1.0.1");
             auto feed = feedJson(archive, "1.0.1");
             // Upper-case digest: accepted, the signature is what fails.
             std::string digest = feed["sha256"];
             std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
             feed["sha256"] = digest;
             // A genuine signature over the right bytes, made with a key other than the one the
             // program expects.
             feed["signature"] = UpdateSigning::signWithPemKey(testing::otherKey(), testing::readBytes(archive));
             writeText(www / "otherkey/latest.json", feed.dump());
             return server->url("otherkey/latest.json");
         },
         prefix + "chữ ký gói cập nhật không hợp lệ"},
        {"signature not Base64",
         [&] {
             auto feed = feedJson(fakeArchive("b64", "1.0.1"), "1.0.1");
             // "*" is not in the Base64 alphabet. Text that cannot be decoded is reported with the
             // same message as a signature that does not match.
             feed["signature"] = "not*base64";
             writeText(www / "b64/latest.json", feed.dump());
             return server->url("b64/latest.json");
         },
         prefix + "chữ ký gói cập nhật không hợp lệ"},
        {"no app at the top",
         [&] {
             fs::path folder = releases / "noapp" / "dist";
             fs::create_directories(folder);
             auto app = testing::makeBundle(folder, "1.0.1");
             fs::create_directories(www / "noapp");
             // Zips the folder around the bundle instead of the bundle, which puts the app one
             // level below the top of the archive.
             ArchiveWriter::zipFolder(folder, www / "noapp/app.zip");
             writeText(www / "noapp/latest.json", feedJson(www / "noapp/app.zip", "1.0.1").dump());
             return server->url("noapp/latest.json");
         },
         prefix + "gói cập nhật không chứa app"},
        {"other identifier",
         [&] {
             fs::path folder = releases / "otherid";
             fs::create_directories(folder);
             // Size, digest and archive signature are all in order here; the identifier inside the
             // bundle is what gets it refused.
             auto app = testing::makeBundle(folder, "1.0.1", {}, "app.someone.else");
             fs::create_directories(www / "otherid");
             ArchiveWriter::zipFolder(app, www / "otherid/app.zip");
             writeText(www / "otherid/latest.json", feedJson(www / "otherid/app.zip", "1.0.1").dump());
             return server->url("otherid/latest.json");
         },
         prefix + "gói cập nhật không phải Pelix Remote"},
        {"version mismatch",
         [&] {
             // The archive holds 1.0.2 while the feed announces 1.0.1. Both are newer than the
             // installed 1.0.0, so the disagreement between them is what counts.
             writeText(www / "mismatch/latest.json", feedJson(fakeArchive("mismatch", "1.0.2"), "1.0.1").dump());
             return server->url("mismatch/latest.json");
         },
         prefix + "số phiên bản trong gói không khớp"},
        {"version is no folder name",
         [&] {
             // The bundle is an ordinary 1.0.1; the fault is in the announced version, whose
             // slashes and ".." would lead out of the work folder if it were used as a folder
             // name.
             writeText(www / "dots/latest.json", feedJson(fakeArchive("dots", "1.0.1"), "1.0.2-/../x").dump());
             return server->url("dots/latest.json");
         },
         prefix + "số phiên bản \"1.0.2-/../x\" không dùng làm tên thư mục được"},
        {"zip slip",
         [&] {
             // The feed is made from this very archive, so size, digest and signature fit and the
             // entry's name is the only fault.
             auto archive = rawArchive("slip", testing::ZipBuilder().file("../../evil", "x"));
             writeText(www / "slip/latest.json", feedJson(archive, "1.0.1").dump());
             return server->url("slip/latest.json");
         },
         prefix + "gói cập nhật có mục không an toàn: ../../evil"},
        {"link",
         [&] {
             // If the link were created, later entries below bin/ would be written through it into
             // /usr/bin.
             auto archive = rawArchive(
                 "link", testing::ZipBuilder().folder("Pelix Remote.app/").link("Pelix Remote.app/bin", "/usr/bin"));
             writeText(www / "link/latest.json", feedJson(archive, "1.0.1").dump());
             return server->url("link/latest.json");
         },
         prefix + "gói cập nhật có liên kết hoặc tệp đặc biệt: Pelix Remote.app/bin"},
        {"setuid",
         [&] {
             // The mode is a regular file (0100000) with the setuid bit (04000) and 0755.
             auto archive = rawArchive("suid", testing::ZipBuilder().file("Pelix Remote.app/bin/pelix-remote",
                                                                          "#!/bin/sh\n", 0104755));
             writeText(www / "suid/latest.json", feedJson(archive, "1.0.1").dump());
             return server->url("suid/latest.json");
         },
         prefix + "gói cập nhật có quyền setuid, setgid hoặc sticky: Pelix Remote.app/bin/pelix-remote"},
        {"huge feed",
         [&] {
             // The notes alone fill the 1048576 bytes of the limit; the JSON around them adds 12
             // more and takes the feed past it.
             writeText(www / "huge/latest.json", "{\"notes\":\"" + std::string(1 << 20, 'x') + "\"}");
             return server->url("huge/latest.json");
         },
         prefix + "nguồn cập nhật lớn hơn 1048576 byte"},
        {"endless archive",
         [&] {
             // The announced size caps the download: it is broken off at the first byte beyond
             // 1000, which is why the message says 1001. Digest and signature are not reached.
             nlohmann::json feed = {{"version", "1.0.1"}, {"url", server->url("endless")}, {"size", 1000},
                                    {"sha256", std::string(64, '0')}, {"signature", "AA=="}};
             writeText(www / "endless/latest.json", feed.dump());
             return server->url("endless/latest.json");
         },
         prefix + "gói tải về sai kích thước (1001 ≠ 1000)"},
        {"http to another host", [&] { return std::string("http://example.org/latest.json"); },
         prefix + "địa chỉ tải không phải https"},
        {"redirect to http",
         [&] {
             // The address that is asked for first is https and passes; the one it redirects to
             // has to meet the same rule.
             writeText(www / "redir/latest.json", "{}");
             return server->url("to-http/redir/latest.json");
         },
         prefix + "địa chỉ tải không phải https"},
        {"minimum system 99",
         [&] {
             auto feed = feedJson(fakeArchive("minsys", "1.0.1"), "1.0.1");
             // The feed was read without trouble and the system is what does not fit, so this
             // message comes without the usual prefix.
             feed["minimumSystem"] = "99";
             writeText(www / "minsys/latest.json", feed.dump());
             return server->url("minsys/latest.json");
         },
         "Bản 1.0.1 cần glibc 99 trở lên."},
        {"file changed after signing",
         [&] {
             auto archive = fakeArchive("changed", "1.0.1", [](const fs::path& app) {
                 std::string script = readAll(app / "bin/pelix-remote");
                 // The script ends with a newline, so the digit is the last character but one.
                 script[script.size() - 2] = '7';  // "exit 0" becomes "exit 7": same size
                 writeText(app / "bin/pelix-remote", script);
             });
             // The feed is made from the altered archive, so its size, digest and signature are
             // right. Only the signature inside the bundle can reveal the change.
             writeText(www / "changed/latest.json", feedJson(archive, "1.0.1").dump());
             return server->url("changed/latest.json");
         },
         prefix + "bản mới không mang chữ ký của Pelix (mã 8)"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRun run;
        run.env["PLXR_UPDATE_URL"] = row.prepare();
        if (row.failure.empty()) {
            // Looks up the files by the row's name, so a row with an empty failure must use its
            // name as its folder under www, as "size+1" and "size-1" do.
            auto feed = nlohmann::json::parse(readAll(www / row.name / "latest.json"));
            uint64_t real = fs::file_size(www / row.name / "app.zip");
            uint64_t announced = feed["size"];
            // At most one byte more than announced is received. For 5000 real bytes, an announced
            // 5001 gives min(5000, 5002) = 5000, and an announced 4999 gives min(5000, 5000) =
            // 5000.
            uint64_t received = std::min(real, announced + 1);
            row.failure = prefix + "gói tải về sai kích thước (" + std::to_string(received) + " ≠ " +
                          std::to_string(announced) + ")";
        }
        auto program = start(installed / "bin" / "pelix-remote", run);
        auto line = program->waitForLine(ChildProcess::Stream::out, std::regex("^UPDATE failed.*"), 60s);
        ASSERT_TRUE(line) << program->transcript();
        // The whole line is compared as text, not as a pattern, so the parentheses, dots and paths
        // need no escaping. quotedLiteral also takes care of messages that contain quotation
        // marks, as the one about the folder name does.
        EXPECT_EQ(line->text, "UPDATE failed(" + quotedLiteral(row.failure) + ")");
        // The rows share one home and profile, so the program has to be gone before the next row
        // starts, and before the walk through the home below.
        program->stop();
        EXPECT_EQ(readAll(installed / "CodeSignature.json"), installedSignature);
        EXPECT_EQ(readBundleInfo(installed)->version, "1.0.0");
        // The zip slip's entry would land two folders above the unpack folder, inside the
        // program's home (where the next start's clean-up would sweep it away): nothing of that
        // name may be there.
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            EXPECT_NE(entry.path().filename(), "evil") << entry.path();
        }
    }

    // A server whose certificate no known authority signed.
    TempFolder otherWww;
    // start() still hands the program the authority of the fixture's own server, which did not
    // sign this one's certificate.
    testing::FeedServer unknown(otherWww.path(), true);
    UpdateRun run;
    run.env["PLXR_UPDATE_URL"] = unknown.url("latest.json");
    auto program = start(installed / "bin" / "pelix-remote", run);
    expectLine(*program, "^UPDATE failed\\(\"Không kiểm tra được bản mới: SSL certificate problem: "
                         "unable to get local issuer certificate\"\\)$", 60s);
}

// The version recorded before the relaunch is reported by the first start of the new copy only;
// a record naming a version newer than the one running (an older copy put back) is dropped without
// a word.
TEST_F(UpdateE2E, PreviousVersionIsReportedOnceAndNeverForADowngrade) {
    fs::path installed = installRealBundle("1.0.0");
    publish(testing::makeBundle(releases.path(), "1.0.1", PELIX_REMOTE_BIN), "1.0.1");
    const fs::path defaults = home.path() / ".config/Pelix Remote/defaults.json";
    const fs::path log = home.logFile("upd");
    // A missing file and a missing key both count as no record. A value that is not a string is
    // returned as its JSON text, so that it shows up in the failure message instead of throwing.
    auto recorded = [&]() -> std::optional<std::string> {
        if (!fs::exists(defaults)) return std::nullopt;
        auto json = nlohmann::json::parse(readAll(defaults));
        if (!json.contains("updatedFrom")) return std::nullopt;
        const auto& value = json["updatedFrom"];
        return value.is_string() ? value.get<std::string>() : value.dump();
    };

    const std::string mark = "PLXR_E2E_RUN=" + std::to_string(::getpid()) + "-once";
    UpdateRun run;
    // The relaunched copy gets the same arguments, so this also keeps it running long enough to be
    // found by its mark and ended.
    run.args = {"--background", "--seconds", "120", "--profile", "upd"};
    run.env[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
    {
        auto first = start(installed / "bin" / "pelix-remote", run);
        expectLine(*first, "^UPDATED 1\\.0\\.0 -> 1\\.0\\.1$", 120s);
        EXPECT_EQ(first->waitForExit(scaled(30s)), 0) << first->transcript();
        auto pid = processWithEnvironment(mark, first->pid());
        ASSERT_TRUE(pid) << first->transcript();
        // The block ends this copy before the starts below, which use the same profile.
        Relaunched relaunched(*pid);
        EXPECT_TRUE(relaunched.end()) << "the relaunched copy did not end on SIGTERM";
    }
    // The first start after the update must have removed the record, not merely reported it.
    EXPECT_EQ(recorded(), std::nullopt) << "the record outlived the first start after the update";

    struct Row {
        std::string name;
        std::optional<std::string> recorded;  // written into the defaults before the start
    };
    const std::vector<Row> rows = {
        {"second start after the update", std::nullopt},
        {"recorded version newer than the running one", "1.0.2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.recorded) {
            // Keeps the settings already stored and adds the record to them.
            auto json = fs::exists(defaults) ? nlohmann::json::parse(readAll(defaults)) : nlohmann::json::object();
            json["updatedFrom"] = *row.recorded;
            writeText(defaults, json.dump());
        }
        // The log goes on from one start to the next and already holds the report of the first
        // start after the update, so only what this start appends may be searched. substr() needs
        // the log not to have become shorter in between.
        const size_t logBefore = readAll(log).size();
        auto again = start(installed / "bin" / "pelix-remote", run);
        // The report comes before the updater's first state.
        expectLine(*again, "^UPDATE checking$", 60s);
        EXPECT_EQ(again->stop(), 0) << again->transcript();
        for (const auto& line : again->lines(ChildProcess::Stream::out)) {
            // rfind(..., 0) matches at the start of the line only. "UPDATE checking" does not
            // begin with "UPDATED" and passes.
            EXPECT_NE(line.rfind("UPDATED", 0), 0u) << line;
        }
        const std::string logged = readAll(log).substr(logBefore);
        EXPECT_EQ(logged.find("đang chạy bản mới"), std::string::npos) << logged;
        EXPECT_EQ(recorded(), std::nullopt);
    }
}

// An ordinary windowed run updates itself: the copy the updater starts finds the old one still
// holding the profile, waits for it to end and takes the profile over.
TEST_F(UpdateE2E, WindowedRunRelaunchedTakesTheProfileOverFromTheOldCopy) {
    if (!onPath("Xvfb") || !onPath("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    XServer x("800x600x24");
    // The bus outlives the old copy: the relaunched one goes on using it.
    SessionBus bus;
    fs::path installed = installRealBundle("1.0.0");
    publish(testing::makeBundle(releases.path(), "1.0.1", PELIX_REMOTE_BIN), "1.0.1");

    const std::string mark = "PLXR_E2E_RUN=" + std::to_string(::getpid()) + "-windowed";
    UpdateRun run;
    // No "--background" and no "--seconds": nothing but the update makes this run end by itself.
    run.args = {"--profile", "upd"};
    run.env = {{"DISPLAY", x.display()},
               {"QT_QPA_PLATFORM", "xcb"},
               {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
               {mark.substr(0, mark.find('=')), mark.substr(mark.find('=') + 1)}};
    auto old = start(installed / "bin" / "pelix-remote", run);
    // Windowed runs print no lines; the log goes to standard error, which the new copy inherits.
    // A new copy that ends within its first seconds keeps the old one running.
    auto outcome = old->waitForLine(ChildProcess::Stream::err,
                                    std::regex("Tự cập nhật: (đã mở bản 1\\.0\\.1, thoát bản cũ|không mở được bản mới: .*)$"),
                                    scaled(120s));
    ASSERT_TRUE(outcome) << "the update was not installed\n" << old->transcript();
    // Both outcomes were accepted above so that a failed relaunch is shown with its reason at
    // once; here only the successful one will do.
    ASSERT_EQ(outcome->groups.at(1), "đã mở bản 1.0.1, thoát bản cũ") << old->transcript();
    // The new copy's report is searched for after this line. It can be read through the old copy's
    // ChildProcess even after that copy has ended, because the new one holds the same standard
    // error.
    const size_t at = outcome->index + 1;
    EXPECT_EQ(old->waitForExit(scaled(30s)), 0) << "the old copy did not end\n" << old->transcript();
    auto pid = processWithEnvironment(mark, old->pid());
    ASSERT_TRUE(pid) << "no relaunched copy is running\n" << old->transcript();
    Relaunched relaunched(*pid);
    expectLine(*old, "Tự cập nhật: đang chạy bản mới 1\\.0\\.1 \\(trước là 1\\.0\\.0\\)", 60s, at,
               ChildProcess::Stream::err);
    // Checked after its report, to show that the new copy stayed and did not give way to the old
    // holder of the profile.
    ASSERT_TRUE(relaunched.running()) << old->transcript();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), installed / "bin" / "pelix-remote");

    // It holds the profile's lock ...
    std::optional<fs::path> lock;
    for (const auto& entry : fs::directory_iterator(home.path() / ".cache/app.pelix.remote")) {
        const std::string name = entry.path().filename().string();
        // The home is fresh and a single profile is used in it, so one lock file is expected here.
        if (name.rfind("pelix-remote-", 0) == 0 && entry.path().extension() == ".lock") lock = entry.path();
    }
    ASSERT_TRUE(lock) << "no profile lock in the cache folder";
    bool opened = false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
        // A descriptor may be closed between the listing and the reading of its link; the error
        // code turns that into a path that does not match instead of an exception.
        std::error_code ignored;
        if (fs::read_symlink(fd.path(), ignored) == *lock) opened = true;
    }
    EXPECT_TRUE(opened) << "the relaunched copy has not opened " << *lock;
    // Opening the file again gives a lock of its own to ask for: flock() belongs to the open file,
    // so this request conflicts with the one held by the other process.
    const int probe = ::open(lock->c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // LOCK_NB makes the call fail at once instead of waiting for the holder. This proves that the
    // lock is held, where the loop above only proves that the file is open.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "nobody holds the profile's lock";
    ::close(probe);

    // ... and answers the next start of the profile, which hands over and ends.
    UpdateRun reopen = run;
    // The mark stays with the relaunched copy alone.
    reopen.env.erase(mark.substr(0, mark.find('=')));
    auto next = start(installed / "bin" / "pelix-remote", reopen);
    // This run has no time limit either, so its ending with status 0 means that it found the
    // running copy.
    EXPECT_EQ(next->waitForExit(scaled(30s)), 0) << next->transcript();
    EXPECT_TRUE(relaunched.running());
    EXPECT_TRUE(relaunched.end()) << "the relaunched copy did not end on SIGTERM";
}

// The new program is replaced by a script that ends with status 1. The swap goes through, the
// relaunch does not, and the old process must stay available with the new bundle already on disk.
TEST_F(UpdateE2E, NewCopyThatEndsAtOnceLeavesTheOldProcessRunning) {
    fs::path installed = installRealBundle("1.0.0");
    fs::path folder = releases / "broken";
    fs::create_directories(folder);
    fs::path broken = testing::makeBundle(folder, "1.0.1");
    writeText(broken / "bin/pelix-remote", "#!/bin/sh\nexit 1\n");
    fs::permissions(broken / "bin/pelix-remote", fs::perms(0755));
    // The script and its mode were changed after makeBundle; without a new signature the update
    // would be refused before it got to the relaunch.
    testing::signBundle(broken);
    publish(broken, "1.0.1");

    auto program = start(installed / "bin" / "pelix-remote", UpdateRun{});
    size_t at = expectLine(*program, "^UPDATE installing\\(\"1\\.0\\.1\"\\)$", 60s).index + 1;
    expectLine(*program, "^UPDATE failed\\(\"Đã cài bản 1\\.0\\.1, hãy mở lại Pelix Remote\\.\"\\)$", 30s, at);
    EXPECT_TRUE(program->running());
    EXPECT_EQ(readBundleInfo(installed)->version, "1.0.1");
    EXPECT_EQ(program->stop(), 0);
}

TEST_F(UpdateE2E, TerminationDuringAStalledDownloadEndsTheProcess) {
    fs::path installed = installRealBundle("1.0.0");
    // No archive is needed: the newer version is enough to start the download, which does not
    // finish in this test, so digest and signature are not compared.
    nlohmann::json feed = {{"version", "1.0.1"}, {"url", server->url("stall")}, {"size", 1000000},
                           {"sha256", std::string(64, '0')}, {"signature", "AA=="}};
    writeText(www / "latest.json", feed.dump());
    auto program = start(installed / "bin" / "pelix-remote", UpdateRun{});
    expectLine(*program, "^UPDATE downloading\\(\"1\\.0\\.1\"\\)$", 60s);
    // The server's own log shows that the request has arrived, so the signal below meets a
    // transfer under way and not one still about to begin.
    ASSERT_TRUE(server->process().waitForLine(ChildProcess::Stream::err, std::regex("^GET /stall "), 30s));
    program->signal(SIGTERM);
    // Without the abort the fetch would hold the process for its 300 s time-out.
    EXPECT_EQ(program->waitForExit(10s), 0) << program->transcript();
}

TEST_F(UpdateE2E, OutsideABundleThereIsNoUpdater) {
    UpdateRun run;
    run.args = {"--background", "--seconds", "1", "--profile", "upd"};
    // The bare executable with no bundle around it. start() still sets the feed address and a
    // delay of 0, so a running updater would have what it needs to begin.
    auto program = start(PELIX_REMOTE_BIN, run);
    EXPECT_EQ(program->waitForExit(60s), 0);
    for (const auto& line : program->lines(ChildProcess::Stream::out)) {
        EXPECT_NE(line.rfind("UPDATE", 0), 0u) << line;
    }
    // The program has ended and can send nothing more, so a look at the lines already there is
    // enough. An updater that asked without printing anything would show up here.
    EXPECT_FALSE(server->process().waitForLine(ChildProcess::Stream::err, std::regex("^GET "), 0s));
}

// The bundle's folder mounted read-only in a mount namespace of its own.
TEST_F(UpdateE2E, ReadOnlyBundleFolderAsksForAnAdministrator) {
    fs::path installed = installRealBundle("1.0.0");
    publish(testing::makeBundle(releases.path(), "1.0.1"), "1.0.1");
    std::string folder = installed.parent_path().string();
    // Tries the same mounts first, as they need privileges that the test run may lack; a failure
    // skips the test. After "sh -c", the word following the script becomes $0, here the folder.
    auto probe = std::make_unique<ChildProcess>(
        "unshare", std::vector<std::string>{"-m", "sh", "-c",
                                            "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" \"$0\"",
                                            folder});
    if (probe->waitForExit(30s) != 0) GTEST_SKIP() << "read-only bind mounts are not allowed here";

    UpdateRun run;
    // The folder is bound onto itself so that it becomes a mount which can be made read-only
    // without touching the rest of the file system. The namespace keeps this from the test and
    // other processes, and exec puts the program in the shell's place, so that signals and exit
    // status are its own.
    run.wrapper = {"unshare", "-m", "sh", "-c",
                   "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" \"$0\" && exec \"$@\"", folder};
    auto program = start(installed / "bin" / "pelix-remote", run);
    const std::string message = "^UPDATE failed\\(\"Tài khoản này không được thay app trong " + folder +
                                "; cần tài khoản quản trị cài bản 1\\.0\\.1\\.\"\\)$";
    // The second search starts after this match, so the line already seen cannot pass for the
    // repeated attempt.
    size_t at = expectLine(*program, message, 60s).index + 1;
    expectLine(*program, message, 60s, at);  // again at the next 30 s attempt
    program->stop();
    EXPECT_EQ(readBundleInfo(installed)->version, "1.0.0");
}

}  // namespace
}  // namespace pelix::e2e
