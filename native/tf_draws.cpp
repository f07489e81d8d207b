// TensorFlow kernels of the random draws of a training step: dropout, and standard
// normal numbers. TensorFlow draws with a Philox generator at ~5 ns a number and
// shares the draw among the intra-op threads, where it waits for whatever else
// of the step holds them; a step draws two dropout masks of a batch by the
// layers' width and the codes' noise. Here each number is a counter-based hash of the
// caller's seed and its position (SplitMix64's mixing function), which the
// compiler computes for many positions at once, on the calling thread.
//
// The draws are a function of the seed the caller passes (two 64-bit words,
// drawn by TensorFlow's own seeded generator where the caller follows
// tf.random.set_seed) and of nothing else.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace {

using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

inline uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The stream of a seed: the n-th word is Mix(base + (n + 1) * golden), as
// SplitMix64 gives from the state base.
uint64_t StreamBase(const Tensor& seed) {
    const auto words = seed.flat<int64_t>();
    return Mix(static_cast<uint64_t>(words(0)) ^ Mix(static_cast<uint64_t>(words(1)) + kGolden));
}

// The words first to first + count of a stream, into words (a loop the compiler
// computes for several positions at once).
void Words(uint64_t base, int64_t first, int64_t count, uint64_t* words) {
    for (int64_t i = 0; i < count; ++i) {
        words[i] = Mix(base + static_cast<uint64_t>(first + i + 1) * kGolden);
    }
}

// Numbers are drawn in chunks of this many words (two 32-bit halves each).
constexpr int64_t kChunkWords = 512;

// A uniform number in [0, 1) from the high 24 bits of a 32-bit word (every value
// exact in float).
inline float Uniform(uint32_t bits) { return static_cast<float>(bits >> 8) * (1.0f / 16777216.0f); }

tensorflow::Status CheckSeed(const Tensor& seed) {
    if (seed.dims() != 1 || seed.NumElements() != 2) {
        return tensorflow::errors::InvalidArgument("seed must be a vector of two int64, got shape ",
                                                   seed.shape().DebugString());
    }
    return tsl::OkStatus();
}

tensorflow::Status GetRate(const Tensor& t, float* rate) {
    if (!tensorflow::TensorShapeUtils::IsScalar(t.shape())) {
        return tensorflow::errors::InvalidArgument("rate must be a scalar, got shape ",
                                                   t.shape().DebugString());
    }
    *rate = t.scalar<float>()();
    if (!(*rate >= 0.0f && *rate < 1.0f)) {
        return tensorflow::errors::InvalidArgument("rate must lie in [0, 1), got ", *rate);
    }
    return tsl::OkStatus();
}

// y = x / (1 - rate) where a uniform draw is at least rate, else 0; keep says where.
class DropoutOp : public OpKernel {
   public:
    explicit DropoutOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        const Tensor& x = ctx->input(0);
        float rate;
        OP_REQUIRES_OK(ctx, CheckSeed(ctx->input(1)));
        OP_REQUIRES_OK(ctx, GetRate(ctx->input(2), &rate));
        Tensor* y;
        Tensor* keep;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, x.shape(), &y));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(1, x.shape(), &keep));
        const int64_t n = x.NumElements();
        const float* in = x.flat<float>().data();
        float* out = y->flat<float>().data();
        bool* kept = keep->flat<bool>().data();
        const float scale = 1.0f / (1.0f - rate);
        const uint64_t base = StreamBase(ctx->input(1));
        uint64_t words[kChunkWords];
        uint32_t halves[2 * kChunkWords];
        for (int64_t first = 0; first < n; first += 2 * kChunkWords) {
            const int64_t count = std::min<int64_t>(2 * kChunkWords, n - first);
            Words(base, first / 2, (count + 1) / 2, words);
            // The low half of a word draws for the even position, the high half for the odd one.
            for (int64_t j = 0; j < (count + 1) / 2; ++j) {
                halves[2 * j] = static_cast<uint32_t>(words[j]);
                halves[2 * j + 1] = static_cast<uint32_t>(words[j] >> 32);
            }
            for (int64_t j = 0; j < count; ++j) {
                const bool k = Uniform(halves[j]) >= rate;
                out[first + j] = k ? in[first + j] * scale : 0.0f;
                kept[first + j] = k;
            }
        }
    }

    bool IsExpensive() override { return false; }
};

// dx = dy / (1 - rate) where the value was kept, else 0.
class DropoutGradOp : public OpKernel {
   public:
    explicit DropoutGradOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        const Tensor& dy = ctx->input(0);
        const Tensor& keep = ctx->input(1);
        OP_REQUIRES(ctx, dy.shape() == keep.shape(),
                    tensorflow::errors::InvalidArgument("dy and keep must have one shape, got ",
                                                        dy.shape().DebugString(), " and ",
                                                        keep.shape().DebugString()));
        float rate;
        OP_REQUIRES_OK(ctx, GetRate(ctx->input(2), &rate));
        Tensor* dx;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, dy.shape(), &dx));
        const int64_t n = dy.NumElements();
        const float* in = dy.flat<float>().data();
        const bool* kept = keep.flat<bool>().data();
        float* out = dx->flat<float>().data();
        const float scale = 1.0f / (1.0f - rate);
        for (int64_t i = 0; i < n; ++i) out[i] = kept[i] ? in[i] * scale : 0.0f;
    }

    bool IsExpensive() override { return false; }
};

// Standard normal numbers of the given shape, by the Box-Muller transform of two
// uniform numbers per pair.
class StandardNormalOp : public OpKernel {
   public:
    explicit StandardNormalOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        const Tensor& shape_tensor = ctx->input(0);
        OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsVector(shape_tensor.shape()),
                    tensorflow::errors::InvalidArgument("shape must be a vector, got shape ",
                                                        shape_tensor.shape().DebugString()));
        OP_REQUIRES_OK(ctx, CheckSeed(ctx->input(1)));
        TensorShape shape;
        const auto dims = shape_tensor.flat<int32_t>();
        for (int64_t i = 0; i < dims.size(); ++i) {
            OP_REQUIRES(
                ctx, dims(i) >= 0,
                tensorflow::errors::InvalidArgument("shape must not have a negative length, got ",
                                                    dims(i), " at axis ", i));
            OP_REQUIRES_OK(ctx, shape.AddDimWithStatus(dims(i)));
        }
        Tensor* z;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, shape, &z));
        const int64_t n = z->NumElements();
        float* out = z->flat<float>().data();
        const uint64_t base = StreamBase(ctx->input(1));
        uint64_t words[kChunkWords];
        Eigen::ArrayXf radius(kChunkWords), angle(kChunkWords);
        // A word makes a pair: the pair's two numbers go to the positions 2j and 2j + 1.
        for (int64_t first = 0; first < n; first += 2 * kChunkWords) {
            const int64_t count = std::min<int64_t>(2 * kChunkWords, n - first);
            const int64_t pairs = (count + 1) / 2;
            Words(base, first / 2, pairs, words);
            for (int64_t j = 0; j < pairs; ++j) {
                // (k + 1/2) / 2^24 lies in (0, 1): its logarithm is finite.
                radius(j) = (static_cast<float>(static_cast<uint32_t>(words[j]) >> 8) + 0.5f) *
                            (1.0f / 16777216.0f);
                angle(j) = Uniform(static_cast<uint32_t>(words[j] >> 32)) * 6.28318530717958647692f;
            }
            auto r = (-2.0f * radius.head(pairs).log()).sqrt();
            Eigen::ArrayXf cosines = r * angle.head(pairs).cos();
            Eigen::ArrayXf sines = r * angle.head(pairs).sin();
            for (int64_t j = 0; j < count; ++j) {
                out[first + j] = (j % 2 == 0) ? cosines(j / 2) : sines(j / 2);
            }
        }
    }

    bool IsExpensive() override { return false; }
};

}  // namespace

REGISTER_OP("FabrikonDropout")
    .Input("x: float")
    .Input("seed: int64")
    .Input("rate: float")
    .Output("y: float")
    .Output("keep: bool")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle unused;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 1, &unused));
        TF_RETURN_IF_ERROR(c->WithRank(c->input(2), 0, &unused));
        c->set_output(0, c->input(0));
        c->set_output(1, c->input(0));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
Dropout of x at rate: each value is kept (and divided by 1 - rate) where a
uniform number drawn from seed is at least rate, and is 0 elsewhere; keep says
which were kept.
)doc");

REGISTER_OP("FabrikonDropoutGrad")
    .Input("dy: float")
    .Input("keep: bool")
    .Input("rate: float")
    .Output("dx: float")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle unused;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(2), 0, &unused));
        c->set_output(0, c->input(0));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
The gradient of FabrikonDropout: dy divided by 1 - rate where keep, else 0.
)doc");

REGISTER_OP("FabrikonStandardNormal")
    .Input("shape: int32")
    .Input("seed: int64")
    .Output("z: float")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle shape, unused;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 1, &unused));
        TF_RETURN_IF_ERROR(c->MakeShapeFromShapeTensor(0, &shape));
        c->set_output(0, shape);
        return tsl::OkStatus();
    })
    .Doc(R"doc(
Standard normal numbers of the given shape, drawn from seed.
)doc");

REGISTER_KERNEL_BUILDER(Name("FabrikonDropout").Device(tensorflow::DEVICE_CPU), DropoutOp);
REGISTER_KERNEL_BUILDER(Name("FabrikonDropoutGrad").Device(tensorflow::DEVICE_CPU), DropoutGradOp);
REGISTER_KERNEL_BUILDER(
    Name("FabrikonStandardNormal").Device(tensorflow::DEVICE_CPU).HostMemory("shape"),
    StandardNormalOp);
