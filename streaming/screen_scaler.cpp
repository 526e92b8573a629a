#include "streaming/screen_scaler.h"

#include "platform/cpus.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace pelix {
namespace {

constexpr size_t kScaledPoolSize = 4;

// How many picture rows beyond those a changed source row maps to may depend on it when scaling:
// the bilinear filter reaches about one picture row each way for luma and two for chroma, which
// has half the rows, whatever the factor (its taps grow with the factor).
constexpr int kScaledReach = 4;

// Up to this many picture rows are converted on two threads only.
constexpr int kNarrowRows = 96;

// libswscale's frame interface wants reference-counted buffers; these only point at memory that
// the grab or the picture owns, for the one call.
void noFree(void*, uint8_t*) {}

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr borrow(AVPixelFormat format, int width, int height, const std::array<uint8_t*, 2>& planes,
                const std::array<int, 2>& strides, const std::array<size_t, 2>& sizes, int planeCount) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    for (int i = 0; i < planeCount; ++i) {
        frame->data[i] = planes[i];
        frame->linesize[i] = strides[i];
        frame->buf[i] = av_buffer_create(planes[i], sizes[i], noFree, nullptr, 0);
        if (!frame->buf[i]) return nullptr;
    }
    return frame;
}

}  // namespace

ScreenScaler::ScreenScaler() : threads_(usableCpuCount()) {}

ScreenScaler::~ScreenScaler() {
    sws_freeContext(context_);
    sws_freeContext(narrowContext_);
}

SwsContext* ScreenScaler::makeContext(int sourceWidth, int sourceHeight, int width, int height, int threads) {
    SwsContext* context = sws_alloc_context();
    if (!context) return nullptr;
    av_opt_set_int(context, "srcw", sourceWidth, 0);
    av_opt_set_int(context, "srch", sourceHeight, 0);
    av_opt_set_int(context, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(context, "dstw", width, 0);
    av_opt_set_int(context, "dsth", height, 0);
    av_opt_set_int(context, "dst_format", AV_PIX_FMT_NV12, 0);
    // At the same size only the chroma is decimated, and taking one sample of each 2×2 block halves
    // the conversion time of a 1920×1080 grab (about 3.5 ms against 7 ms with bilinear, measured on
    // a loaded 8-core machine) for a difference only coloured edges show. Scaling down keeps the
    // bilinear filter, which keeps text legible.
    bool sameSize = sourceWidth == width && sourceHeight == height;
    av_opt_set_int(context, "sws_flags", sameSize ? SWS_POINT : SWS_BILINEAR, 0);
    av_opt_set_int(context, "threads", threads, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, video-range Y'CbCr out.
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return context;
}

bool ScreenScaler::configure(int sourceWidth, int sourceHeight, int width, int height) {
    if (context_ && sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && width == width_ &&
        height == height_) {
        return true;
    }
    sws_freeContext(context_);
    sws_freeContext(narrowContext_);
    narrowContext_ = nullptr;
    // Two threads at least: libswscale 6 places the luma rows of a slice at half their height
    // unless it runs the slice on its threads.
    context_ = makeContext(sourceWidth, sourceHeight, width, height, std::max(threads_, 2));
    if (!context_) return false;
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    width_ = width;
    height_ = height;
    return true;
}

std::shared_ptr<Picture> ScreenScaler::take(int width, int height) {
    for (auto& picture : pool_) {
        if (picture.use_count() == 1 && picture->width() == width && picture->height() == height) return picture;
    }
    // Pictures of another size are of no more use.
    std::erase_if(pool_, [&](const std::shared_ptr<Picture>& p) {
        return p.use_count() == 1 && (p->width() != width || p->height() != height);
    });
    auto picture = Picture::allocate(PixelFormat::nv12, width, height);
    if (!picture) return nullptr;
    if (pool_.size() < kScaledPoolSize) pool_.push_back(picture);
    return picture;
}

std::shared_ptr<Picture> ScreenScaler::scale(const uint8_t* pixels, int stride, int sourceWidth, int sourceHeight,
                                             int width, int height) {
    if (!configure(sourceWidth, sourceHeight, width, height)) return nullptr;
    auto picture = take(width, height);
    if (!picture) return nullptr;
    if (!convertRows(pixels, stride, *picture, {{0, height}})) return nullptr;
    return picture;
}

std::shared_ptr<Picture> ScreenScaler::update(const GrabbedImage& image, int width, int height) {
    const bool sameSizes = context_ && image.width == sourceWidth_ && image.height == sourceHeight_ &&
                           width == width_ && height == height_ && kept_;
    if (!configure(image.width, image.height, width, height)) return nullptr;
    const bool whole = image.whole || !sameSizes;
    updatedRows_.clear();
    if (!whole && image.changed.empty()) return kept_;
    if (!kept_ || kept_.use_count() > 1 || kept_->width() != width || kept_->height() != height) {
        std::shared_ptr<Picture> next;
        if (spare_ && spare_.use_count() == 1 && spare_->width() == width && spare_->height() == height) {
            next = spare_;
        } else {
            next = Picture::allocate(PixelFormat::nv12, width, height);
            if (!next) return nullptr;
        }
        if (!whole) next->copyFrom(*kept_);
        spare_ = std::move(kept_);
        kept_ = std::move(next);
    }
    std::vector<PictureRows> rows = whole ? std::vector<PictureRows>{{0, height}} : rowsOf(image.changed);
    if (!convertRows(image.pixels, image.stride, *kept_, rows)) {
        kept_.reset();
        return nullptr;
    }
    updatedRows_ = std::move(rows);
    return kept_;
}

std::vector<PictureRows> ScreenScaler::rowsOf(const std::vector<DisplayRect>& changed) const {
    const bool scaled = sourceWidth_ != width_ || sourceHeight_ != height_;
    // Slices start at multiples of the converter's alignment (two rows: one row of chroma).
    const int align = std::max(1, static_cast<int>(sws_receive_slice_alignment(context_)));
    std::vector<PictureRows> rows;
    for (const DisplayRect& r : changed) {
        int begin = r.y;
        int end = r.y + r.height;
        if (scaled) {
            const double factor = static_cast<double>(height_) / sourceHeight_;
            begin = static_cast<int>(std::floor(begin * factor)) - kScaledReach;
            end = static_cast<int>(std::ceil(end * factor)) + kScaledReach;
        }
        begin = std::max(0, begin / align * align);
        end = std::min(height_, (end + align - 1) / align * align);
        if (begin < end) rows.push_back({begin, end});
    }
    std::sort(rows.begin(), rows.end(), [](const PictureRows& a, const PictureRows& b) { return a.begin < b.begin; });
    std::vector<PictureRows> joined;
    for (const PictureRows& r : rows) {
        if (!joined.empty() && r.begin <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, r.end);
        } else {
            joined.push_back(r);
        }
    }
    return joined;
}

bool ScreenScaler::convertRows(const uint8_t* pixels, int stride, Picture& picture,
                               const std::vector<PictureRows>& rows) {
    FramePtr source = borrow(AV_PIX_FMT_BGR0, sourceWidth_, sourceHeight_, {const_cast<uint8_t*>(pixels), nullptr},
                             {stride, 0}, {static_cast<size_t>(stride) * sourceHeight_, 0}, 1);
    FramePtr target = borrow(AV_PIX_FMT_NV12, width_, height_, {picture.plane(0), picture.plane(1)},
                             {picture.stride(0), picture.stride(1)},
                             {static_cast<size_t>(picture.stride(0)) * picture.planeRows(0),
                              static_cast<size_t>(picture.stride(1)) * picture.planeRows(1)},
                             2);
    if (!source || !target) return false;
    // A few rows are converted on two threads (the fewest that convert slices right, see
    // configure): waking all the converter's threads for them took longer than the conversion (16
    // rows of 1920 pixels from idle: 0.56 ms with eight threads, 0.26 ms with two; 512 rows: 1.4
    // against 2.1 ms on one).
    int count = 0;
    for (const PictureRows& r : rows) count += r.end - r.begin;
    SwsContext* context = context_;
    if (count <= kNarrowRows && threads_ > 2) {
        if (!narrowContext_) narrowContext_ = makeContext(sourceWidth_, sourceHeight_, width_, height_, 2);
        if (narrowContext_) context = narrowContext_;
    }
    // The whole source is there; each slice of the picture is computed from the source rows it needs.
    if (sws_frame_start(context, target.get(), source.get()) < 0) return false;
    bool ok = sws_send_slice(context, 0, static_cast<unsigned>(sourceHeight_)) >= 0;
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        ok = sws_receive_slice(context, static_cast<unsigned>(rows[i].begin),
                               static_cast<unsigned>(rows[i].end - rows[i].begin)) >= 0;
    }
    sws_frame_end(context);
    return ok;
}

}  // namespace pelix
