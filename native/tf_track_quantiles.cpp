// TensorFlow kernel of the engine's tracked quantiles: each numeric column's
// quantiles at fixed levels move toward those of a training batch, in one
// operation. Written out of TensorFlow's own operations, the update is some
// twenty operations around a sort that TensorFlow shares out by rows among its
// intra-op threads; here the present numbers of each column (a handful of
// columns of a few hundred numbers) are sorted and interpolated on the calling
// thread, and the variable is updated in place.
//
// For a column with m > 1 present numbers, sorted downward (o[0] the largest),
// and each level's downward position p = clip(level * (m + 1) - 1, 0, m - 1):
//   q = o[floor(p)] + (p - floor(p)) * (o[min(floor(p) + 1, m - 1)] - o[floor(p)])
//   quantile <- quantile + step * (q - quantile)
// A column with fewer than two present numbers keeps its quantiles.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tf_variables.hpp"

namespace {

using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::Tensor;
using tensorflow::Var;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

class TrackQuantilesOp : public OpKernel {
   public:
    explicit TrackQuantilesOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        const Tensor& x = ctx->input(1);
        const Tensor& present = ctx->input(2);
        const Tensor& levels = ctx->input(3);
        const Tensor& step = ctx->input(4);
        OP_REQUIRES(ctx, x.dims() == 2 && present.shape() == x.shape(),
                    tensorflow::errors::InvalidArgument(
                        "x must be a matrix (columns, rows) and present of its shape, got ",
                        x.shape().DebugString(), " and ", present.shape().DebugString()));
        OP_REQUIRES(ctx, levels.dims() == 1 && step.dims() == 0,
                    tensorflow::errors::InvalidArgument(
                        "levels must be a vector and step a scalar, got shapes ",
                        levels.shape().DebugString(), " and ", step.shape().DebugString()));
        const int64_t columns = x.dim_size(0);
        const int64_t rows = x.dim_size(1);
        const int64_t count = levels.dim_size(0);

        tensorflow::core::RefCountPtr<Var> var;
        OP_REQUIRES_OK(ctx,
                       tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 0), &var));
        tensorflow::mutex_lock lock(*var->mu());
        Tensor* quantiles = var->tensor();
        OP_REQUIRES(ctx, var->is_initialized && quantiles->IsInitialized(),
                    tensorflow::errors::FailedPrecondition("the quantiles are not initialised"));
        OP_REQUIRES(ctx,
                    quantiles->dtype() == tensorflow::DT_FLOAT && quantiles->dims() == 2 &&
                        quantiles->dim_size(0) == columns && quantiles->dim_size(1) == count,
                    tensorflow::errors::InvalidArgument(
                        "the quantiles must be float32 of shape [", columns, ",", count, "], got ",
                        tensorflow::DataTypeString(quantiles->dtype()), " ",
                        quantiles->shape().DebugString()));
        OP_REQUIRES_OK(ctx, fabrikon_tf::OwnBuffer(ctx, var.get()));

        const float* in = x.flat<float>().data();
        const float* mask = present.flat<float>().data();
        const float* level = levels.flat<float>().data();
        const float weight = step.scalar<float>()();
        float* out = quantiles->flat<float>().data();
        std::vector<float> ordered;
        ordered.reserve(static_cast<size_t>(rows));
        for (int64_t c = 0; c < columns; ++c) {
            ordered.clear();
            for (int64_t r = 0; r < rows; ++r) {
                // A number that is not one is never present in a batch; it is left out
                // all the same, so that the sort's order is defined.
                const float v = in[c * rows + r];
                if (mask[c * rows + r] > 0.0f && !std::isnan(v)) ordered.push_back(v);
            }
            const int64_t m = static_cast<int64_t>(ordered.size());
            if (m < 2) continue;
            std::sort(ordered.begin(), ordered.end(), std::greater<float>());
            const float last = static_cast<float>(m - 1);
            const float size = static_cast<float>(m) + 1.0f;
            float* q = out + c * count;
            for (int64_t l = 0; l < count; ++l) {
                const float position = std::min(std::max(level[l] * size - 1.0f, 0.0f), last);
                const float below = std::floor(position);
                const int64_t i = static_cast<int64_t>(below);
                const float upper = ordered[i];
                const float lower = ordered[std::min(i + 1, m - 1)];
                const float value = upper + (position - below) * (lower - upper);
                q[l] += weight * (value - q[l]);
            }
        }
    }
};

}  // namespace

REGISTER_OP("FabrikonTrackQuantiles")
    .Input("quantiles: resource")
    .Input("x: float")
    .Input("present: float")
    .Input("levels: float")
    .Input("step: float")
    .SetIsStateful()
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle unused;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 2, &unused));
        TF_RETURN_IF_ERROR(c->WithRank(c->input(2), 2, &unused));
        TF_RETURN_IF_ERROR(c->WithRank(c->input(3), 1, &unused));
        TF_RETURN_IF_ERROR(c->WithRank(c->input(4), 0, &unused));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
Moves the tracked quantiles (a float32 variable of shape [columns, levels]) toward
those of a batch: x holds each column's numbers as a row, present is 1 where a
number is present and 0 where it is missing, levels are the levels counted from
the top (1 - level), and step the weight of the batch. A column with fewer than
two present numbers keeps its quantiles.
)doc");

REGISTER_KERNEL_BUILDER(Name("FabrikonTrackQuantiles").Device(tensorflow::DEVICE_CPU),
                        TrackQuantilesOp);
