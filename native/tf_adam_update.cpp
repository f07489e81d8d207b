// TensorFlow kernel of one variable's Adam update with its gradient clipped to a
// largest norm, in one operation. Written out by the optimizer, the clipping and
// the update of a variable are some thirty operations, each of which the
// executor schedules on its own and most of which TensorFlow shares among the
// intra-op threads; a training step of the networks updates dozens of variables
// while their gradients are still being computed. Here a variable's update is a
// single pass over its gradient for the norm and one over the variable and its
// two moments, on the calling thread.
//
// The arithmetic is the optimizer's own, in its order:
//   g <- g * clip / max(|g|, clip)          (when clip > 0)
//   m <- m + (g - m) * (1 - beta_1)
//   v <- v + (g * g - v) * (1 - beta_2)
//   x <- x - (m * alpha) / (sqrt(v) + epsilon)
// with alpha the step size corrected for the moments' bias, computed by the
// caller. Only the norm is summed in another order (in double precision).

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/shape_inference.h"

namespace {

using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::Tensor;
using tensorflow::Var;
using tensorflow::shape_inference::InferenceContext;

REGISTER_OP("FabrikonApplyAdam")
    .Input("variable: resource")
    .Input("first_moment: resource")
    .Input("second_moment: resource")
    .Input("gradient: float")
    .Input("alpha: float")
    .Input("one_minus_beta_1: float")
    .Input("one_minus_beta_2: float")
    .Input("epsilon: float")
    .Input("clip_norm: float")
    .SetShapeFn([](InferenceContext* c) {
        for (int i = 4; i < 9; ++i) {
            tensorflow::shape_inference::ShapeHandle unused;
            TF_RETURN_IF_ERROR(c->WithRank(c->input(i), 0, &unused));
        }
        return tsl::OkStatus();
    })
    .Doc(R"doc(
Updates a float32 variable and its two moments in place by one step of Adam on
the gradient, clipped first to the norm clip_norm when clip_norm > 0.
)doc");

float Scalar(OpKernelContext* ctx, int index) { return ctx->input(index).scalar<float>()(); }

class ApplyAdamOp : public OpKernel {
   public:
    explicit ApplyAdamOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        static const char* const kNames[3] = {"variable", "first moment", "second moment"};
        const Tensor& gradient = ctx->input(3);
        for (int i = 4; i < 9; ++i) {
            OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(ctx->input(i).shape()),
                        tensorflow::errors::InvalidArgument("FabrikonApplyAdam: input ", i,
                                                            " must be a scalar, got shape ",
                                                            ctx->input(i).shape().DebugString()));
        }
        tensorflow::core::RefCountPtr<Var> vars[3];
        for (int i = 0; i < 3; ++i) {
            OP_REQUIRES_OK(ctx, tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, i),
                                                           &vars[i]));
        }
        // The same lock order for every update, whatever order its inputs come in.
        Var* order[3] = {vars[0].get(), vars[1].get(), vars[2].get()};
        std::sort(order, order + 3);
        OP_REQUIRES(
            ctx, order[0] != order[1] && order[1] != order[2],
            tensorflow::errors::InvalidArgument(
                "FabrikonApplyAdam: the variable and its two moments must be three variables"));
        tensorflow::mutex_lock lock0(*order[0]->mu());
        tensorflow::mutex_lock lock1(*order[1]->mu());
        tensorflow::mutex_lock lock2(*order[2]->mu());
        float* data[3];
        for (int i = 0; i < 3; ++i) {
            Tensor* tensor = vars[i]->tensor();
            OP_REQUIRES(ctx, vars[i]->is_initialized && tensor->IsInitialized(),
                        tensorflow::errors::FailedPrecondition("FabrikonApplyAdam: the ", kNames[i],
                                                               " is not initialised"));
            OP_REQUIRES(ctx, tensor->dtype() == tensorflow::DT_FLOAT,
                        tensorflow::errors::InvalidArgument(
                            "FabrikonApplyAdam: the ", kNames[i], " must be float32, got ",
                            tensorflow::DataTypeString(tensor->dtype())));
            OP_REQUIRES(ctx, tensor->shape() == gradient.shape(),
                        tensorflow::errors::InvalidArgument(
                            "FabrikonApplyAdam: the ", kNames[i], " has shape ",
                            tensor->shape().DebugString(), ", the gradient ",
                            gradient.shape().DebugString()));
            // A value read from the variable earlier in the step may still be in use
            // (TensorFlow's reads share the variable's buffer): it keeps the old values
            // and the update goes to a copy, as TensorFlow's own updates do.
            if (vars[i]->copy_on_read_mode.load() || !tensor->RefCountIsOne()) {
                Tensor copy;
                OP_REQUIRES_OK(ctx,
                               ctx->allocate_temp(tensorflow::DT_FLOAT, tensor->shape(), &copy));
                if (tensor->NumElements() > 0) {
                    std::memcpy(copy.flat<float>().data(), tensor->flat<float>().data(),
                                sizeof(float) * static_cast<size_t>(tensor->NumElements()));
                }
                *tensor = copy;
            }
            data[i] = tensor->flat<float>().data();
        }
        const int64_t n = gradient.NumElements();
        Eigen::Map<Eigen::ArrayXf> x(data[0], n), m(data[1], n), v(data[2], n);
        const Eigen::Map<const Eigen::ArrayXf> g(gradient.flat<float>().data(), n);
        const float alpha = Scalar(ctx, 4);
        const float one_minus_beta_1 = Scalar(ctx, 5);
        const float one_minus_beta_2 = Scalar(ctx, 6);
        const float epsilon = Scalar(ctx, 7);
        const float clip = Scalar(ctx, 8);

        // The gradient's clipped values are g * clip / max(norm, clip); a norm that is not
        // a number makes every value one, as it does in the optimizer.
        bool clipped = false;
        float denominator = 1.0f;
        if (clip > 0.0f) {
            const double squares = g.cast<double>().square().sum();
            const float norm = static_cast<float>(std::sqrt(squares));
            denominator = std::isnan(norm) ? norm : std::max(norm, clip);
            clipped = true;
        }
        if (clipped) {
            m += ((g * clip) / denominator - m) * one_minus_beta_1;
            v += (((g * clip) / denominator).square() - v) * one_minus_beta_2;
        } else {
            m += (g - m) * one_minus_beta_1;
            v += (g.square() - v) * one_minus_beta_2;
        }
        x -= (m * alpha) / (v.sqrt() + epsilon);
    }
};

REGISTER_KERNEL_BUILDER(Name("FabrikonApplyAdam").Device(tensorflow::DEVICE_CPU), ApplyAdamOp);

}  // namespace
