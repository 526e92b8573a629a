/*
 * Checks how ConfigStore splits a profile between config.json and a credential store, and what
 * survives from one start to the next. A typical test arranges both sides by hand, opens a store,
 * changes the config in memory with config(), writes it with save(), then inspects the file and
 * the fake's items. Both sides outlive the store object, so a second open() plays the next start
 * of the program. Two switches on the fake, unavailable and failWrites, stand for a store that
 * does not answer and one that refuses writes.
 */
#include "core/config/config_store.h"

#include "core/crypto/crypto_util.h"
#include "core/crypto/identity.h"

#include "core/fakes.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds one profile directory and one set of fake credentials per test. Neither belongs to a
// ConfigStore, so a test can drop a store, alter either side and open another.
class ConfigStoreTest : public ::testing::Test {
protected:
    // The process id and the test name keep test processes running at the same time out of each
    // other's files. The directory is only named here, not made: a test that calls open() first
    // therefore also checks that the store creates it, parents included.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("pelix-config-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        dir_ = root_ / "Pelix Remote" / "default";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Each call builds a new store over the same dir_ and creds_, so nothing but the file and the
    // credential items carries over from an earlier one.
    std::unique_ptr<ConfigStore> open() {
        return std::make_unique<ConfigStore>(dir_, std::make_unique<FakeCredentialStore>(creds_));
    }
    // Parses what is on disk now; a missing or malformed file makes json::parse throw, which fails
    // the test.
    json file() const {
        std::ifstream in(dir_ / "config.json");
        return json::parse(in);
    }
    // Returns the raw text, for checks that a parsed object cannot make: json sorts its keys, so
    // their order in the file would be lost, and a secret has to be absent from the whole text,
    // not just from one key.
    std::string fileText() const {
        std::ifstream in(dir_ / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of its statement,
    // so the text is on disk before a following open() reads it.
    void writeFile(const std::string& text) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config.json") << text;
    }
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
        return st.st_mode & 0777;
    }
    static std::string validKey() { return CryptoUtil::base64Encode(Identity().rawPrivateKey()); }
    // Sixteen bytes, the length a loaded salt must have to be kept; the fifteen-byte one in
    // OutOfRangeMachineCodeAndBadSaltAreReplacedAlone is replaced.
    static std::string validSalt() { return CryptoUtil::base64Encode(Bytes(16, 7)); }

    fs::path root_;
    fs::path dir_;
    // Shared with the fake store, so a test can read the items or flip a switch while a
    // ConfigStore is open.
    std::shared_ptr<FakeCredentials> creds_ = std::make_shared<FakeCredentials>();
};

TEST_F(ConfigStoreTest, FreshProfileIsSavedPrivatelyAndReopensTheSame) {
    AppConfig first = open()->snapshot();
    // The bounds are the smallest and largest numbers of nine digits.
    EXPECT_GE(first.deviceId, 100000000u);
    EXPECT_LE(first.deviceId, 999999999u);
    EXPECT_EQ(CryptoUtil::base64Decode(first.passwordSalt)->size(), 16u);
    EXPECT_EQ(mode(dir_), 0700u);
    EXPECT_EQ(mode(dir_ / "config.json"), 0600u);

    std::string text = fileText();
    EXPECT_EQ(text.find(first.identityKey), std::string::npos);
    // Both quotes are part of the search, since passwordSalt is expected in the file and a bare
    // password would match it.
    EXPECT_EQ(text.find("\"password\""), std::string::npos);
    EXPECT_EQ(text.find("identityKey"), std::string::npos);
    EXPECT_LT(text.find("\"deviceId\""), text.find("\"knownHosts\""));
    EXPECT_LT(text.find("\"knownHosts\""), text.find("\"passwordSalt\""));
    EXPECT_EQ(creds_->items.at("identity"), first.identityKey);
    EXPECT_EQ(creds_->items.at("password"), first.password);

    // The secrets are not in the file, so equality here also proves that they were read back from
    // the credential store.
    AppConfig second = open()->snapshot();
    EXPECT_EQ(second, first);
}

// A run that sets config.json aside keeps the items of the hosts it no longer lists, but one of a
// host whose password the user forgets in that run goes: the next start must not read it back.
TEST_F(ConfigStoreTest, UnreadableFileIsSetAsideAndRememberedSecretsSurvive) {
    // Each text is rejected as a whole, whether it fails to parse, lacks a required key or holds a
    // wrong type. The wide codes are built by arithmetic: 4418424085 - 4294967296 = 123456789, and
    // -4171510507 + 4294967296 gives the same, so a reader that narrowed before checking would
    // accept them as valid.
    const std::vector<std::string> unreadable = {
        "not json",
        R"({"deviceId": 123456789, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA=="})",  // no knownHosts
        R"({"deviceId": 123456789, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==",
            "knownHosts": [{"id": 222333444, "publicKey": "x", "lastUsed": "yesterday"}]})",
        R"({"deviceId": "123456789", "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==", "knownHosts": []})",
        // Codes beyond 32 bits, each of which would wrap to 123456789 or 222333444 if narrowed.
        R"({"deviceId": 4418424085, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==", "knownHosts": []})",
        R"({"deviceId": -4171510507, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==", "knownHosts": []})",
        R"({"deviceId": 18446744069538041109, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==", "knownHosts": []})",
        R"({"deviceId": 123456789, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==",
            "knownHosts": [{"id": 4517300740, "publicKey": "x", "lastUsed": 1}]})",
        R"({"deviceId": 123456789, "passwordSalt": "AAAAAAAAAAAAAAAAAAAAAA==",
            "knownHosts": [{"id": -4072633852, "publicKey": "x", "lastUsed": 1}]})",
    };
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        // The cases share one directory, so a file set aside by the previous case would otherwise
        // be counted again below.
        fs::remove_all(root_);
        creds_->items = {{"host-222333444", "kept"}};
        writeFile(text);
        auto store = open();
        AppConfig c = store->snapshot();
        // Loading any part of the rejected file would show here or in knownHosts: the profile
        // starts over with a new machine code and an empty list.
        EXPECT_NE(c.deviceId, 123456789u);
        EXPECT_TRUE(c.knownHosts.empty());
        int asideCount = 0;
        for (auto& entry : fs::directory_iterator(dir_)) {
            // rfind with position 0 tests for a prefix; what follows it in the name is left open.
            if (entry.path().filename().string().rfind("config.json.unreadable-", 0) == 0) ++asideCount;
        }
        EXPECT_EQ(asideCount, 1);
        if (asideCount != 1) continue;  // what follows is about a run that set the file aside

        // In the same run: a host reached with its password remembered, then "Nhớ mật khẩu" cleared.
        store->config([](AppConfig& cfg) { cfg.knownHosts.push_back({333444555, "cGs=", "Lan", 1, "pw333444"}); });
        store->save();
        EXPECT_EQ(creds_->items.at("host-333444555"), "pw333444");
        // Only the password goes while the host stays listed, so the removal of the item must
        // follow from the missing password and not from a missing host.
        store->config([](AppConfig& cfg) { cfg.knownHosts.at(0).password.reset(); });
        store->save();
        EXPECT_EQ(creds_->items.count("host-333444555"), 0u);
        // This item belongs to no listed host, yet stays: after a file was set aside, an unlisted
        // item may be the last trace of a host the file did name. In an ordinary run such an item
        // is removed, as HostItemsNoListedHostOwnsLeaveAtTheNextSave shows.
        EXPECT_EQ(creds_->items.at("host-222333444"), "kept");

        // The first store is destroyed before the next opens, so the two runs do not overlap.
        store.reset();
        const AppConfig next = open()->snapshot();
        ASSERT_EQ(next.knownHosts.size(), 1u);
        EXPECT_EQ(next.knownHosts[0].password, std::nullopt);
        EXPECT_EQ(creds_->items.count("host-333444555"), 0u);
    }
}

// A null optional reads like an absent key, and an unknown key does not make the file unreadable.
// The save writes only what the config holds, so futureSetting is gone afterwards while
// maxLongEdge keeps its 1280.
TEST_F(ConfigStoreTest, ExtraKeysAndNullOptionalsLoadAndAreDroppedOnSave) {
    creds_->items = {{"identity", validKey()}, {"password", "abcdefgh"}};
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() +
              R"(", "knownHosts": [], "keepAwake": null, "futureSetting": 5, "maxLongEdge": 1280})");
    auto store = open();
    AppConfig c = store->snapshot();
    EXPECT_EQ(c.deviceId, 123456789u);
    EXPECT_FALSE(c.keepAwake);
    EXPECT_EQ(c.maxLongEdge, 1280);
    EXPECT_EQ(c.password, "abcdefgh");
    store->save();
    json saved = file();
    EXPECT_FALSE(saved.contains("futureSetting"));
    EXPECT_FALSE(saved.contains("keepAwake"));
    EXPECT_EQ(saved["maxLongEdge"], 1280);
}

// Opening alone is enough to move the secrets: no save() is called here, yet the file no longer
// holds them. The first host also shows that lastUsed may have a fraction, the second that name
// and password may be left out.
TEST_F(ConfigStoreTest, SecretsInTheFileMoveToTheStore) {
    const std::string key = validKey();
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() + R"(", "identityKey": ")" + key +
              R"(", "password": "abcdefgh", "knownHosts": [
                 {"id": 222333444, "publicKey": "cGs=", "lastUsed": 12.5, "name": "Lan", "password": "hostpw12"},
                 {"id": 333444555, "publicKey": "cGs=", "lastUsed": 1}]})");
    AppConfig c = open()->snapshot();
    EXPECT_EQ(c.identityKey, key);
    EXPECT_EQ(c.knownHosts.at(0).password, "hostpw12");
    EXPECT_FALSE(c.knownHosts.at(1).password);
    std::string text = fileText();
    EXPECT_EQ(text.find("abcdefgh"), std::string::npos);
    EXPECT_EQ(text.find("hostpw12"), std::string::npos);
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(creds_->items.at("identity"), key);
    EXPECT_EQ(creds_->items.at("host-222333444"), "hostpw12");
    // A second start must put the same config together from the file and the items, the host
    // password included.
    EXPECT_EQ(open()->snapshot(), c);
}

// Every save of a run whose store refuses writes keeps the secrets config.json carries, not only
// the first, so the next start reads the same identity and passwords; one the user forgets in the
// run leaves the file.
TEST_F(ConfigStoreTest, SecretsStayInTheFileUntilTheStoreTakesThem) {
    const std::string key = validKey();
    creds_->failWrites = true;
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() + R"(", "identityKey": ")" + key +
              R"(", "password": "abcdefgh", "knownHosts": [
                 {"id": 222333444, "publicKey": "cGs=", "lastUsed": 1, "password": "hostpw12"}]})");
    // One step of a single run. The flag tells whether the file must still carry the password of
    // host 222333444 after the step.
    struct Save {
        const char* what;
        std::function<void(AppConfig&)> change;
        bool hostPasswordKept;
    };
    // The steps build on each other, so their order matters. The added host goes in front, which
    // moves 222333444 from index 0 to 1; the later steps therefore use at(1). The last step
    // changes only a name, to show that an unrelated save does not bring the forgotten password
    // back.
    const std::vector<Save> saves = {
        {"opening", nullptr, true},
        {"keep-awake set", [](AppConfig& c) { c.keepAwake = true; }, true},
        {"a host added",
         [](AppConfig& c) { c.knownHosts.insert(c.knownHosts.begin(), {333444555, "cGs=", {}, 2, {}}); }, true},
        {"the host's password forgotten", [](AppConfig& c) { c.knownHosts.at(1).password.reset(); }, false},
        {"the host named", [](AppConfig& c) { c.knownHosts.at(1).name = "Lan"; }, false},
    };
    auto store = open();
    for (const Save& save : saves) {
        SCOPED_TRACE(save.what);
        // The opening step has an empty function, which would throw if called; it checks the file
        // as open() left it.
        if (save.change) {
            store->config(save.change);
            store->save();
        }
        const json saved = file();
        // A missing key reads as an empty string here, so a lost secret shows as a failed
        // comparison rather than an exception.
        EXPECT_EQ(saved.value("identityKey", ""), key);
        EXPECT_EQ(saved.value("password", ""), "abcdefgh");
        // back() is host 222333444 in every step, since the new host was inserted at the front.
        EXPECT_EQ(saved["knownHosts"].back().contains("password"), save.hostPasswordKept);
    }
    store.reset();

    // Writes still fail during this start, so the secrets can only have come from the file.
    const AppConfig next = open()->snapshot();
    EXPECT_EQ(next.identityKey, key);
    EXPECT_EQ(next.password, "abcdefgh");
    ASSERT_EQ(next.knownHosts.size(), 2u);
    EXPECT_EQ(next.knownHosts[1].password, std::nullopt);
    EXPECT_EQ(next.keepAwake, true);

    // Once writes succeed, the next open moves the secrets over and clears them from the file,
    // with no change by the user.
    creds_->failWrites = false;
    open();
    EXPECT_FALSE(file().contains("password"));
    EXPECT_FALSE(file().contains("identityKey"));
    // The whole map is compared, so an item for the host whose password was forgotten would fail
    // the test.
    EXPECT_EQ(creds_->items, (std::map<std::string, std::string>{{"identity", key}, {"password", "abcdefgh"}}));
}

// A run without the store keeps the secrets config.json was read with in the file, and only
// those: the identity and host password it made for itself must not come back at the next start
// in place of the stored ones.
TEST_F(ConfigStoreTest, FileKeepsOnlyTheSecretsItWasReadWith) {
    const std::string key = validKey();
    creds_->items = {{"identity", key}, {"password", "abcdefgh"}};
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() + R"(", "knownHosts": [
                 {"id": 222333444, "publicKey": "cGs=", "lastUsed": 1, "password": "hostpw12"}]})");
    // The store holds an identity and a password, but this run cannot see them and has to make its
    // own. The host password is different: it came with the file.
    creds_->unavailable = true;
    const AppConfig temporary = open()->snapshot();
    EXPECT_EQ(temporary.knownHosts.at(0).password, "hostpw12");
    json kept = file();
    EXPECT_EQ(kept["knownHosts"][0]["password"], "hostpw12");
    // Had the temporary identity been written, the next start would find it in the file and could
    // put it over the stored one.
    EXPECT_FALSE(kept.contains("identityKey"));
    EXPECT_FALSE(kept.contains("password"));

    // With the store back, the two sources are joined: identity and password from the items, the
    // host password from the file, which then moves to the store.
    creds_->unavailable = false;
    const AppConfig next = open()->snapshot();
    EXPECT_EQ(next.identityKey, key);
    EXPECT_EQ(next.password, "abcdefgh");
    EXPECT_EQ(next.knownHosts.at(0).password, "hostpw12");
    EXPECT_EQ(creds_->items.at("identity"), key);
    EXPECT_EQ(creds_->items.at("host-222333444"), "hostpw12");
    EXPECT_FALSE(file()["knownHosts"][0].contains("password"));
}

// Here the store answers and simply has no identity item, unlike a store that cannot be read. So a
// new key is made and stored at once, and the machine code, hosts and password are left as they
// were.
TEST_F(ConfigStoreTest, MissingIdentityIsMadeAnewKeepingTheRest) {
    creds_->items = {{"password", "abcdefgh"}};
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() +
              R"(", "knownHosts": [{"id": 222333444, "publicKey": "cGs=", "lastUsed": 1}]})");
    AppConfig c = open()->snapshot();
    EXPECT_EQ(c.deviceId, 123456789u);
    EXPECT_EQ(c.knownHosts.size(), 1u);
    EXPECT_EQ(c.password, "abcdefgh");
    EXPECT_EQ(CryptoUtil::base64Decode(c.identityKey)->size(), 32u);
    EXPECT_EQ(creds_->items.at("identity"), c.identityKey);
}

TEST_F(ConfigStoreTest, UnavailableStoreNeverGetsNewSecrets) {
    const std::string key = validKey();
    creds_->items = {{"identity", key}, {"password", "abcdefgh"}, {"host-222333444", "hostpw12"}};
    writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() +
              R"(", "knownHosts": [{"id": 222333444, "publicKey": "cGs=", "lastUsed": 1}]})");
    creds_->unavailable = true;
    auto store = open();
    EXPECT_FALSE(store->secretsStored());
    AppConfig c = store->snapshot();
    EXPECT_EQ(c.deviceId, 123456789u);
    EXPECT_FALSE(c.password.empty());  // a password for this run only
    // The list is emptied and saved while the store is away, so the host's item cannot be removed
    // in this run.
    store->config([](AppConfig& cfg) { cfg.knownHosts.clear(); });
    store->save();

    creds_->unavailable = false;
    AppConfig later = open()->snapshot();
    EXPECT_EQ(later.identityKey, key);
    EXPECT_EQ(later.password, "abcdefgh");
    // Opening does not clear out unlisted items; that takes a save with the store at hand.
    EXPECT_EQ(creds_->items.at("host-222333444"), "hostpw12");
}

// A run that could not read the store at start still forgets: the removals are tried at every
// save, while the identity, the host password and the items of hosts the run has not reached
// again are left as they are. A store that still does not answer leaves a line naming the host.
TEST_F(ConfigStoreTest, ForgettingInARunWithoutTheStoreReachesItLater) {
    const std::string key = validKey();
    const std::map<std::string, std::string> before = {{"identity", key},
                                                       {"password", "abcdefgh"},
                                                       {"host-222333444", "hostpw12"},
                                                       {"host-333444555", "other123"}};
    // One change made while the store was unreadable, with its expected outcome. An empty item
    // means that the stored password must be gone, not that it is unchecked.
    struct Case {
        const char* what;
        std::function<void(AppConfig&)> change;
        std::optional<std::string> item;  // host-222333444 once the store answers at the save
        bool named;                       // the line about a password not forgotten names the host
    };
    // The cases below capture this helper by reference, which holds because they are called within
    // this test only.
    auto host = [](AppConfig& c) -> KnownHost& { return c.knownHosts.at(0); };
    const std::vector<Case> cases = {
        {"reached again with \"Nhớ mật khẩu\" cleared",
         [&](AppConfig& c) {
             // The file gives no password and the store cannot be read, so the reset alone would
             // leave the host looking as it was loaded. The new lastUsed is what sets this case
             // apart from a host left alone, whose item must survive.
             host(c).lastUsed = 99;
             host(c).password.reset();
         },
         std::nullopt, true},
        {"forgotten from the list", [](AppConfig& c) { c.knownHosts.erase(c.knownHosts.begin()); }, std::nullopt,
         true},
        {"reached again and remembered anew",
         [&](AppConfig& c) {
             host(c).lastUsed = 99;
             // A new password replaces the old item, so there is nothing to forget and no line is
             // expected even if the store never answers.
             host(c).password = "newpw123";
         },
         "newpw123", false},
        {"left alone", [](AppConfig& c) { c.keepAwake = true; }, "hostpw12", false},
    };
    for (const Case& c : cases) {
        // Four changes with two outcomes each give eight runs, each starting from a fresh
        // directory and the full set of items.
        for (bool answersLater : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (answersLater ? ", the store answers later" : ", it never answers"));
            fs::remove_all(root_);
            creds_->items = before;
            writeFile(R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() + R"(", "knownHosts": [
                {"id": 222333444, "publicKey": "cGs=", "lastUsed": 1, "name": "Lan"},
                {"id": 333444555, "publicKey": "cGs=", "lastUsed": 2}]})");
            creds_->unavailable = true;
            auto store = open();
            ASSERT_FALSE(store->secretsStored());

            store->config(c.change);
            // Switched after opening and before saving: in both variants the run began without the
            // stored secrets, and only the saves can differ.
            creds_->unavailable = !answersLater;
            test::StderrCapture log;
            // Saving twice checks that a removal that keeps failing is reported once, not at each
            // save, and that a repeated save does no harm when the store answers.
            store->save();
            store->save();
            const std::string lines = log.take();

            auto expected = before;
            if (answersLater) {
                // Only the item of 222333444 may change: it becomes newpw123, stays hostpw12 or is
                // erased, depending on the case. If the store never answers, the map must equal
                // the one before.
                if (c.item) expected["host-222333444"] = *c.item;
                else expected.erase("host-222333444");
            }
            EXPECT_EQ(creds_->items, expected);
            EXPECT_EQ(test::occurrences(lines, "222 333 444 (Lan)"), c.named && !answersLater ? 1u : 0u) << lines;
            // The message may name the host by code and name, but no password, old or new, may
            // reach stderr.
            for (const char* secret : {"hostpw12", "other123", "abcdefgh", "newpw123"}) {
                EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
            }
            if (!answersLater) continue;

            store.reset();
            creds_->unavailable = false;
            const AppConfig next = open()->snapshot();
            EXPECT_EQ(next.identityKey, key);
            EXPECT_EQ(next.password, "abcdefgh");
            for (const KnownHost& h : next.knownHosts) {
                // For the host erased from the list this compares only 333444555; otherwise the
                // password read back must match the case, empty when it was forgotten.
                EXPECT_EQ(h.password, h.id == 222333444 ? c.item : "other123") << h.id;
            }
        }
    }
}

TEST_F(ConfigStoreTest, OutOfRangeMachineCodeAndBadSaltAreReplacedAlone) {
    creds_->items = {{"identity", validKey()}, {"password", "abcdefgh"}};
    // One value is bad in each pair: a code just below or just above nine digits, a salt that does
    // not decode, and one a byte short. The other values must survive, so a bad field is repaired
    // by itself and the file is not set aside.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"99999999", validSalt()}, {"1000000000", validSalt()}, {"123456789", "not base64!"},
        {"123456789", CryptoUtil::base64Encode(Bytes(15, 1))}};
    for (const auto& [id, salt] : cases) {
        SCOPED_TRACE(id + " " + salt);
        writeFile(R"({"deviceId": )" + id + R"(, "passwordSalt": ")" + salt +
                  R"(", "knownHosts": [{"id": 222333444, "publicKey": "cGs=", "lastUsed": 1}]})");
        AppConfig c = open()->snapshot();
        EXPECT_GE(c.deviceId, 100000000u);
        EXPECT_LE(c.deviceId, 999999999u);
        EXPECT_EQ(CryptoUtil::base64Decode(c.passwordSalt)->size(), 16u);
        EXPECT_EQ(c.knownHosts.size(), 1u);
        EXPECT_EQ(c.password, "abcdefgh");
        // The replacement is written during opening; otherwise each start would invent another
        // code.
        EXPECT_EQ(file()["deviceId"], c.deviceId);
    }
}

TEST_F(ConfigStoreTest, ForgottenHostPasswordsLeaveTheStore) {
    auto store = open();
    store->config([](AppConfig& c) {
        c.knownHosts = {{222333444, "cGs=", "Lan", 1, "pw1"}, {333444555, "cGs=", std::nullopt, 2, "pw2"}};
    });
    store->save();
    EXPECT_EQ(creds_->items.count("host-333444555"), 1u);
    // Covers both ways to forget at once: the first host stays listed without a password, the
    // second leaves the list.
    store->config([](AppConfig& c) {
        c.knownHosts.at(0).password.reset();
        c.knownHosts.pop_back();
    });
    store->save();
    EXPECT_EQ(creds_->items.count("host-222333444"), 0u);
    EXPECT_EQ(creds_->items.count("host-333444555"), 0u);
}

// Host items this run never saw: the store lists them, and a save with the store at hand removes
// every one that no listed host with a password owns.
TEST_F(ConfigStoreTest, HostItemsNoListedHostOwnsLeaveAtTheNextSave) {
    const std::string key = validKey();
    const std::string config = R"({"deviceId": 123456789, "passwordSalt": ")" + validSalt() +
                               R"(", "knownHosts": [{"id": 222333444, "publicKey": "cGs=", "lastUsed": 1}]})";
    struct Case {
        const char* what;
        // Brings the profile to a state where the store has an item for 222333444 but config.json
        // does not list that host.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"forgotten while the store could not be read",
         [&] {
             creds_->unavailable = true;
             auto store = open();
             store->config([](AppConfig& cfg) { cfg.knownHosts.clear(); });
             store->save();
             creds_->unavailable = false;
         }},
        {"absent from a config.json put in place", [&] { writeFile(config.substr(0, config.find("[")) + "[]}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Host 555666777 has an item but is not yet listed when the store opens.
        creds_->items = {{"identity", key}, {"password", "abcdefgh"}, {"host-222333444", "hostpw12"},
                         {"host-555666777", "other123"}};
        writeFile(config);
        c.arrange();
        auto store = open();
        // Lists the host before the save. Its item must stay, so ownership is judged by the list
        // at the time of the save, not at opening.
        store->config([](AppConfig& cfg) { cfg.knownHosts.push_back({555666777, "cGs=", "Lan", 2, "other123"}); });
        store->save();
        EXPECT_EQ(creds_->items, (std::map<std::string, std::string>{
                                     {"identity", key}, {"password", "abcdefgh"}, {"host-555666777", "other123"}}));
    }
}

// Four threads change and save the same store. Each save follows a change, so once all are joined
// the file must hold the last value set; an older copy written late would differ from the
// snapshot.
TEST_F(ConfigStoreTest, OverlappingSavesLeaveTheNewestCopy) {
    auto store = open();
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                // Gives each of the 200 writes its own value, such as 3049 for thread 3 at step
                // 49, so a stale copy cannot match by chance.
                store->config([&](AppConfig& c) { c.maxLongEdge = t * 1000 + i; });
                store->save();
            }
        });
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(file()["maxLongEdge"], *store->snapshot().maxLongEdge);
}

TEST(ConfigStorePassword, EightCharactersOfTheAlphabet) {
    // The letters i, l and o and the digits 0 and 1 are left out. The 500 rounds draw 4000
    // characters, enough for a stray one to show up almost surely.
    const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    for (int i = 0; i < 500; ++i) {
        std::string p = ConfigStore::randomPassword();
        ASSERT_EQ(p.size(), 8u);
        for (char c : p) ASSERT_NE(alphabet.find(c), std::string::npos) << p;
    }
}

}  // namespace
}  // namespace pelix
