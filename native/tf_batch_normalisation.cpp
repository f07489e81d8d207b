// TensorFlow kernels of the networks' batch normalisation in training: the
// batch statistics, the normalised output and its gradient, each in one
// operation, with the rectifier that follows the normalisation in a layer
// when asked (relu). Written out of TensorFlow's own operations, a normalisation
// and its gradient are two chains of a dozen small operations on the step's
// critical path; here each is one pass over the batch, in rows.
//
// Built as its own library, against the headers of the installed TensorFlow,
// and loaded with tf.load_op_library (fabrikon.common.transformations.kernels).

#include <cmath>
#include <cstdint>
#include <vector>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/shape_inference.h"

namespace {

using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

// The input is a (..., width) tensor: every leading axis counts as rows.
tensorflow::Status RowsShape(InferenceContext* c, int input, ShapeHandle* shape) {
    TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(input), 2, shape));
    return tsl::OkStatus();
}

// Checks that x has rank at least 2 and that inputs [first, first + count) are
// vectors as long as its last axis; sets rows and width.
void CheckInputs(OpKernelContext* ctx, const Tensor& x, int first, int count, int64_t* rows,
                 int64_t* width) {
    OP_REQUIRES(
        ctx, x.dims() >= 2,
        tensorflow::errors::InvalidArgument(
            "x must have at least two axes (rows, features), got shape ", x.shape().DebugString()));
    *width = x.dim_size(x.dims() - 1);
    *rows = *width > 0 ? x.NumElements() / *width : 0;
    for (int i = first; i < first + count; ++i) {
        const Tensor& v = ctx->input(i);
        OP_REQUIRES(
            ctx, v.dims() == 1 && v.dim_size(0) == *width,
            tensorflow::errors::InvalidArgument("input ", i, " must be a vector of ", *width,
                                                " values, got shape ", v.shape().DebugString()));
    }
}

class NormaliseBatchOp : public OpKernel {
   public:
    explicit NormaliseBatchOp(OpKernelConstruction* ctx) : OpKernel(ctx) {
        OP_REQUIRES_OK(ctx, ctx->GetAttr("epsilon", &epsilon_));
        OP_REQUIRES_OK(ctx, ctx->GetAttr("relu", &relu_));
    }

    void Compute(OpKernelContext* ctx) override {
        const Tensor& x = ctx->input(0);
        int64_t rows = 0, width = 0;
        CheckInputs(ctx, x, 1, 2, &rows, &width);
        if (!ctx->status().ok()) return;
        Tensor *y, *mean, *variance, *inverse;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, x.shape(), &y));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(1, TensorShape({width}), &mean));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(2, TensorShape({width}), &variance));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(3, TensorShape({width}), &inverse));
        const float* __restrict in = x.flat<float>().data();
        const float* __restrict scale = ctx->input(1).flat<float>().data();
        const float* __restrict offset = ctx->input(2).flat<float>().data();
        float* __restrict out = y->flat<float>().data();
        float* __restrict m = mean->flat<float>().data();
        float* __restrict v = variance->flat<float>().data();
        float* __restrict inv = inverse->flat<float>().data();
        for (int64_t c = 0; c < width; ++c) m[c] = v[c] = 0.0f;
        for (int64_t r = 0; r < rows; ++r) {
            const float* __restrict row = in + r * width;
            for (int64_t c = 0; c < width; ++c) m[c] += row[c];
        }
        // No rows: statistics of zero, and nothing to normalise.
        const float share = rows > 0 ? 1.0f / static_cast<float>(rows) : 0.0f;
        for (int64_t c = 0; c < width; ++c) m[c] *= share;
        // The variance about the mean, in a second pass (not E[x²] - E[x]², which cancels).
        for (int64_t r = 0; r < rows; ++r) {
            const float* __restrict row = in + r * width;
            for (int64_t c = 0; c < width; ++c) {
                const float d = row[c] - m[c];
                v[c] += d * d;
            }
        }
        // out = (x - mean) * a + offset with a = scale / sqrt(variance + epsilon). Not
        // x * a + (offset - mean * a): with a large a (a feature constant in the batch)
        // the two products cancel, and a fused multiply-add leaves one of them rounded.
        std::vector<float> gain(width);
        for (int64_t c = 0; c < width; ++c) {
            v[c] *= share;
            inv[c] = 1.0f / std::sqrt(v[c] + epsilon_);
            gain[c] = scale[c] * inv[c];
        }
        const float* __restrict g = gain.data();
        for (int64_t r = 0; r < rows; ++r) {
            const float* __restrict row = in + r * width;
            float* __restrict o = out + r * width;
            for (int64_t c = 0; c < width; ++c) o[c] = (row[c] - m[c]) * g[c] + offset[c];
            // TensorFlow's rectifier: a negative number becomes 0, anything else (-0, NaN) stays.
            if (relu_) {
                for (int64_t c = 0; c < width; ++c) o[c] = o[c] < 0.0f ? 0.0f : o[c];
            }
        }
    }

   private:
    float epsilon_;
    bool relu_;
};

class NormaliseBatchGradOp : public OpKernel {
   public:
    explicit NormaliseBatchGradOp(OpKernelConstruction* ctx) : OpKernel(ctx) {
        OP_REQUIRES_OK(ctx, ctx->GetAttr("relu", &relu_));
    }

    void Compute(OpKernelContext* ctx) override {
        const Tensor& dy = ctx->input(0);
        const Tensor& x = ctx->input(1);
        int64_t rows = 0, width = 0;
        CheckInputs(ctx, x, 2, 3, &rows, &width);
        if (!ctx->status().ok()) return;
        const Tensor& y = ctx->input(5);
        OP_REQUIRES(ctx, dy.shape() == x.shape() && y.shape() == x.shape(),
                    tensorflow::errors::InvalidArgument("dy has shape ", dy.shape().DebugString(),
                                                        ", y has shape ", y.shape().DebugString(),
                                                        ", x has shape ", x.shape().DebugString()));
        Tensor *dx, *dscale, *doffset;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, x.shape(), &dx));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(1, TensorShape({width}), &dscale));
        OP_REQUIRES_OK(ctx, ctx->allocate_output(2, TensorShape({width}), &doffset));
        const float* __restrict in = x.flat<float>().data();
        const float* __restrict scale = ctx->input(2).flat<float>().data();
        const float* __restrict m = ctx->input(3).flat<float>().data();
        const float* __restrict inv = ctx->input(4).flat<float>().data();
        float* __restrict gx = dx->flat<float>().data();
        float* __restrict gs = dscale->flat<float>().data();
        float* __restrict go = doffset->flat<float>().data();
        // The gradient reaching the normalised numbers: dy, or with the rectifier,
        // dy * (y > 0) as TensorFlow's rectifier passes it (a NaN in dy stays).
        const float* __restrict g = dy.flat<float>().data();
        Tensor passed;
        if (relu_) {
            OP_REQUIRES_OK(ctx, ctx->allocate_temp(tensorflow::DT_FLOAT, x.shape(), &passed));
            const float* __restrict out = y.flat<float>().data();
            float* __restrict p = passed.flat<float>().data();
            const int64_t count = x.NumElements();
            for (int64_t i = 0; i < count; ++i) p[i] = g[i] * (out[i] > 0.0f ? 1.0f : 0.0f);
            g = p;
        }
        // With xhat = (x - mean) * inv: doffset = Σ dy, dscale = Σ dy·xhat, and
        // dx = scale·inv·(dy - (doffset + xhat·dscale) / rows).
        std::vector<float> raw(width, 0.0f);  // Σ dy·(x - mean); dscale is raw·inv
        float* __restrict sx = raw.data();
        for (int64_t c = 0; c < width; ++c) go[c] = 0.0f;
        for (int64_t r = 0; r < rows; ++r) {
            const float* __restrict grow = g + r * width;
            const float* __restrict row = in + r * width;
            for (int64_t c = 0; c < width; ++c) {
                go[c] += grow[c];
                sx[c] += grow[c] * (row[c] - m[c]);
            }
        }
        const float share = rows > 0 ? 1.0f / static_cast<float>(rows) : 0.0f;
        // dx = k·dy + p·x + q, per feature: k = scale·inv, p = -k·share·dscale·inv,
        // q = -k·share·doffset - p·mean.
        std::vector<float> k(width), p(width), q(width);
        for (int64_t c = 0; c < width; ++c) {
            gs[c] = sx[c] * inv[c];
            k[c] = scale[c] * inv[c];
            p[c] = -k[c] * share * gs[c] * inv[c];
            q[c] = -k[c] * share * go[c] - p[c] * m[c];
        }
        const float* __restrict kk = k.data();
        const float* __restrict pp = p.data();
        const float* __restrict qq = q.data();
        for (int64_t r = 0; r < rows; ++r) {
            const float* __restrict grow = g + r * width;
            const float* __restrict row = in + r * width;
            float* __restrict o = gx + r * width;
            for (int64_t c = 0; c < width; ++c) o[c] = kk[c] * grow[c] + pp[c] * row[c] + qq[c];
        }
    }

   private:
    bool relu_;
};

}  // namespace

REGISTER_OP("FabrikonNormaliseBatch")
    .Input("x: float")
    .Input("scale: float")
    .Input("offset: float")
    .Attr("epsilon: float")
    .Attr("relu: bool = false")
    .Output("y: float")
    .Output("mean: float")
    .Output("variance: float")
    .Output("inverse: float")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle x;
        TF_RETURN_IF_ERROR(RowsShape(c, 0, &x));
        c->set_output(0, x);
        for (int i = 1; i < 4; ++i) c->set_output(i, c->Vector(c->Dim(x, -1)));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
Batch normalisation in training: y = (x - mean) / sqrt(variance + epsilon) * scale + offset,
with the mean and the (biased) variance of every feature over all the rows of x (every axis
but the last), followed by the rectifier max(y, 0) when relu is true. Also returns mean,
variance and inverse = 1 / sqrt(variance + epsilon).
)doc");

REGISTER_OP("FabrikonNormaliseBatchGrad")
    .Input("dy: float")
    .Input("x: float")
    .Input("scale: float")
    .Input("mean: float")
    .Input("inverse: float")
    .Input("y: float")
    .Attr("relu: bool = false")
    .Output("dx: float")
    .Output("dscale: float")
    .Output("doffset: float")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle x;
        TF_RETURN_IF_ERROR(RowsShape(c, 1, &x));
        c->set_output(0, x);
        c->set_output(1, c->Vector(c->Dim(x, -1)));
        c->set_output(2, c->Vector(c->Dim(x, -1)));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
The gradient of FabrikonNormaliseBatch's y with respect to x, scale and offset, given the
gradient dy of y and the mean, inverse and y the forward operation returned, and its relu.
)doc");

REGISTER_KERNEL_BUILDER(Name("FabrikonNormaliseBatch").Device(tensorflow::DEVICE_CPU),
                        NormaliseBatchOp);
REGISTER_KERNEL_BUILDER(Name("FabrikonNormaliseBatchGrad").Device(tensorflow::DEVICE_CPU),
                        NormaliseBatchGradOp);
