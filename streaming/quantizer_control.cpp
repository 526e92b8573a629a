#include "streaming/quantizer_control.h"

#include <algorithm>
#include <cmath>

namespace pelix {
namespace {

constexpr double kMaxFrameSeconds = 0.25;
constexpr double kPaybackSeconds = 0.5;
constexpr double kSavedSeconds = 0.25;
constexpr double kLimitSeconds = 0.25;
// Frames that arrive without time passing are not kept in the limit's window without end.
constexpr size_t kMaxWindowFrames = 1024;
// A key frame may take a quarter second of the average, less what is still owed: the link has
// room for it, and the frames after it pay it back.
constexpr double kKeySeconds = 0.25;
// Until the first key frame tells better: 2.25 bits a pixel at quantiser 30, a screen full of text
// (windows on a desktop take a quarter of that), so the first picture errs on the small side.
constexpr double kFirstKeyBitsPerPixel = 2.25;
constexpr int kFirstKeyQp = 30;
// Until the first other frame: a thirty-second of a key frame (a scrolling page takes about a
// fortieth, a still one next to nothing).
constexpr double kInterShare = -5;

}  // namespace

QuantizerControl::QuantizerControl(int64_t pixels)
    : key_{kFirstKeyQp, std::log2(double(std::max<int64_t>(1, pixels)) * kFirstKeyBitsPerPixel)} {}

void QuantizerControl::setTarget(int64_t bitsPerSecond, bool limit) {
    bitrate_ = double(std::max<int64_t>(1, bitsPerSecond));
    limit_ = limit;
    debt_ = std::clamp(debt_, -bitrate_ * kSavedSeconds, bitrate_ * kPaybackSeconds);
}

int QuantizerControl::choose(double seconds, bool key) {
    seconds = std::clamp(seconds, 0.0, kMaxFrameSeconds);
    double allowance = bitrate_ * seconds;
    debt_ = std::max(debt_ - allowance, -bitrate_ * kSavedSeconds);
    clock_ += seconds;
    while (!window_.empty() && (window_.front().time <= clock_ - kLimitSeconds || window_.size() > kMaxWindowFrames)) {
        windowBits_ -= window_.front().bits;
        window_.pop_front();
    }

    // A frame gets at least an eighth of its share, however deep the debt.
    double target = key ? std::max(bitrate_ * kKeySeconds / 8, bitrate_ * kKeySeconds - std::max(0.0, debt_))
                        : std::max(allowance / 8, allowance - debt_ * std::min(1.0, seconds / kPaybackSeconds));
    // The limit: with this frame, the last quarter second holds at most bitrate/2 bits.
    if (limit_) target = std::min(target, bitrate_ * kLimitSeconds * 2 - windowBits_);
    Sample like = key ? key_ : inter_.value_or(Sample{key_.qp, key_.log2Bits + kInterShare});
    double exact = like.qp + kStepsPerHalving * (like.log2Bits - std::log2(std::max(1.0, target)));
    int qp = static_cast<int>(std::lround(std::clamp(exact, double(kMinQp), double(kMaxQp))));
    if (!key && inter_) qp = std::max(qp, inter_->qp - kMaxDrop);
    return qp;
}

void QuantizerControl::spent(int64_t bytes, int qp, bool key) {
    double bits = double(std::max<int64_t>(1, bytes)) * 8;
    debt_ = std::min(debt_ + bits, bitrate_ * kPaybackSeconds);
    if (limit_) {
        window_.push_back({clock_, bits});
        windowBits_ += bits;
    }
    Sample sample{qp, std::log2(bits)};
    if (key) {
        key_ = sample;
        return;
    }
    inter_ = sample;
}

}  // namespace pelix
