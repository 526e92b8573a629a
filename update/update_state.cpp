/*
 * Renders an updater state as one line of text, quoting the payload for the cases that carry one.
 */
#include "update/update_state.h"

namespace pelix {

std::string quotedLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string UpdateState::text() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::checking: return "checking";
        case Kind::upToDate: return "upToDate";
        case Kind::downloading: return "downloading(" + quotedLiteral(payload) + ")";
        case Kind::ready: return "ready(" + quotedLiteral(payload) + ")";
        case Kind::installing: return "installing(" + quotedLiteral(payload) + ")";
        case Kind::failed: return "failed(" + quotedLiteral(payload) + ")";
    }
    return "idle";
}

}  // namespace pelix
