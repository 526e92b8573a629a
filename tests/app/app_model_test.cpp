/*
 * Table-driven checks of two decisions: which message, if any, holds back a new session for a
 * given updater state and launch check, and what the connect form's input turns into. The first is
 * asked of a fresh AppModel per row; the second calls checkConnectForm directly with the gate
 * passed in, so neither needs a window or an event loop.
 */
#include "app/app_model.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(UpdateGate, FollowsTheUpdaterAndTheLaunchCheck) {
    struct Case {
        UpdateState state;
        bool launchCheck;
        std::optional<std::string> gate;
    };
    // Downloading 2.1 gates with the launch check on and not with it off. A ready update gates
    // either way, while upToDate and failed lift the gate even though the launch check is still
    // on.
    const std::vector<Case> cases = {
        {UpdateState::idle(), true, "Đang kiểm tra bản mới trước khi dùng…"},
        {UpdateState::checking(), true, "Đang kiểm tra bản mới trước khi dùng…"},
        {UpdateState::idle(), false, std::nullopt},
        {UpdateState::checking(), false, std::nullopt},
        {UpdateState::downloading("2.1"), true, "Đang tải bản mới 2.1…"},
        {UpdateState::downloading("2.1"), false, std::nullopt},
        {UpdateState::ready("2.1"), false, "Có bản mới 2.1: cài xong mới mở phiên điều khiển mới được."},
        {UpdateState::ready("2.1"), true, "Có bản mới 2.1: cài xong mới mở phiên điều khiển mới được."},
        {UpdateState::installing("2.1"), false, "Đang cài bản mới 2.1, app sẽ tự mở lại…"},
        {UpdateState::upToDate(), true, std::nullopt},
        {UpdateState::failed("x"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        AppModel model;
        model.setUpdate(c.state);
        model.setLaunchCheck(c.launchCheck);
        EXPECT_EQ(model.updateGate(), c.gate) << int(c.state.kind) << " launchCheck " << c.launchCheck;
    }
}

TEST(ConnectForm, ChecksGateCodeAndPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> gate;
        std::string targetId;
        std::string targetPassword;
        std::optional<std::string> statusText;
        bool statusIsError;
        std::optional<uint32_t> code;
        std::string password;
    };
    const std::string gate = "Có bản mới 2.1: cài xong mới mở phiên điều khiển mới được.";
    // statusIsError separates a malformed code (true) from a gate (false). The "gate before
    // everything" row also has a bad code and no password, so the gate must win, and "no code, no
    // password" shows that the code is judged before the password. A blank password gives neither
    // a message nor a code.
    const std::vector<Case> cases = {
        {"grouped code", {}, "123 456 789", "abcd2345", {}, false, 123456789u, "abcd2345"},
        {"code with other marks", {}, "123-456-789", "abcd2345", {}, false, 123456789u, "abcd2345"},
        {"eight digits", {}, "12345678", "abcd2345", "Mã máy gồm 9 chữ số.", true, {}, ""},
        {"ten digits", {}, "1234567890", "abcd2345", "Mã máy gồm 9 chữ số.", true, {}, ""},
        {"no code, no password", {}, "", "", "Mã máy gồm 9 chữ số.", true, {}, ""},
        {"trimmed and lower-cased", {}, "123456789", " \t AbC d2345\n", {}, false, 123456789u, "abc d2345"},
        {"Unicode blanks around", {}, "123456789", "\u00a0Đêm\u3000", {}, false, 123456789u, "đêm"},
        {"empty password does nothing", {}, "123456789", "  \n ", {}, false, {}, ""},
        {"gate before everything", gate, "bad", "", gate, false, {}, ""},
        {"launch-check gate", "Đang kiểm tra bản mới trước khi dùng…", "123456789", "x",
         "Đang kiểm tra bản mới trước khi dùng…", false, {}, ""},
    };
    for (const auto& c : cases) {
        ConnectRequest r = checkConnectForm(c.gate, c.targetId, c.targetPassword);
        EXPECT_EQ(r.statusText, c.statusText) << c.name;
        EXPECT_EQ(r.statusIsError, c.statusIsError) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.password, c.password) << c.name;
    }
}

}  // namespace
}  // namespace pelix
