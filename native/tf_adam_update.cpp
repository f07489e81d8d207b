// TensorFlow kernels of one variable's Adam update with its gradient clipped to a
// largest norm, in one operation: for a dense gradient, and for the rows of an
// embedding's gradient (values and the rows they belong to). Written out by the optimizer, the
// clipping and the update of a variable are some thirty operations, each of which the executor
// schedules on its own and most of which TensorFlow shares among the intra-op threads; a training
// step of the networks updates dozens of variables while their gradients are still being computed.
// Here a variable's update is a single pass over its gradient for the norm and one over the
// variable and its two moments, on the calling thread.
//
// The arithmetic is the optimizer's own, in its order:
//   g <- g * clip / max(|g|, clip)          (when clip > 0)
//   m <- m + (g - m) * (1 - beta_1)
//   v <- v + (g * g - v) * (1 - beta_2)
//   x <- x - (m * alpha) / (sqrt(v) + epsilon)
// with alpha the step size corrected for the moments' bias, computed by the
// caller. Only the norm is summed in another order (in double precision).
//
// For the rows of an embedding, as the optimizer does them: the norm is that of
// the values as given (a row that comes twice counts twice), the values of a row
// are summed (g), and every row of the moments decays:
//   m <- (m - m * (1 - beta_1)) + g * (1 - beta_1)
//   v <- (v - v * (1 - beta_2)) + g * g * (1 - beta_2)
//   x <- x - (m * alpha) / (sqrt(v) + epsilon)
// (g = 0 for a row that does not come).

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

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
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::Var;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

Status ScalarInputs(InferenceContext* c, int first) {
    for (int i = first; i < first + 5; ++i) {
        ShapeHandle unused;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(i), 0, &unused));
    }
    return tsl::OkStatus();
}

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
    .SetShapeFn([](InferenceContext* c) { return ScalarInputs(c, 4); })
    .Doc(R"doc(
Updates a float32 variable and its two moments in place by one step of Adam on
the gradient, clipped first to the norm clip_norm when clip_norm > 0.
)doc");

REGISTER_OP("FabrikonApplyAdamRows")
    .Input("variable: resource")
    .Input("first_moment: resource")
    .Input("second_moment: resource")
    .Input("values: float")
    .Input("rows: Tindices")
    .Input("alpha: float")
    .Input("one_minus_beta_1: float")
    .Input("one_minus_beta_2: float")
    .Input("epsilon: float")
    .Input("clip_norm: float")
    .Attr("Tindices: {int32, int64}")
    .SetShapeFn([](InferenceContext* c) { return ScalarInputs(c, 5); })
    .Doc(R"doc(
Updates a float32 variable and its two moments in place by one step of Adam on
a gradient given by rows: values[i] belongs to the row rows[i] of the variable
(a row may come more than once). The values are clipped first to the norm
clip_norm when clip_norm > 0.
)doc");

const char* const kNames[3] = {"variable", "first moment", "second moment"};

// The variable and its two moments, locked (always in one order) and ready to be
// written in place; data[i] points at their values.
class LockedMoments {
   public:
    LockedMoments(OpKernelContext* ctx, const char* op, float* data[3]) {
        for (int i = 0; i < 3; ++i) {
            OP_REQUIRES_OK(ctx, tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, i),
                                                           &vars_[i]));
        }
        Var* order[3] = {vars_[0].get(), vars_[1].get(), vars_[2].get()};
        std::sort(order, order + 3);
        OP_REQUIRES(ctx, order[0] != order[1] && order[1] != order[2],
                    tensorflow::errors::InvalidArgument(
                        op, ": the variable and its two moments must be three variables"));
        for (int i = 0; i < 3; ++i)
            locks_[i] = std::make_unique<tensorflow::mutex_lock>(*order[i]->mu());
        for (int i = 0; i < 3; ++i) {
            Tensor* tensor = vars_[i]->tensor();
            OP_REQUIRES(ctx, vars_[i]->is_initialized && tensor->IsInitialized(),
                        tensorflow::errors::FailedPrecondition(op, ": the ", kNames[i],
                                                               " is not initialised"));
            OP_REQUIRES(ctx, tensor->dtype() == tensorflow::DT_FLOAT,
                        tensorflow::errors::InvalidArgument(
                            op, ": the ", kNames[i], " must be float32, got ",
                            tensorflow::DataTypeString(tensor->dtype())));
            OP_REQUIRES(ctx, tensor->shape() == vars_[0]->tensor()->shape(),
                        tensorflow::errors::InvalidArgument(
                            op, ": the ", kNames[i], " has shape ", tensor->shape().DebugString(),
                            ", the variable ", vars_[0]->tensor()->shape().DebugString()));
            OP_REQUIRES_OK(ctx, fabrikon_tf::OwnBuffer(ctx, vars_[i].get()));
            data[i] = vars_[i]->tensor()->flat<float>().data();
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const tensorflow::TensorShape& shape() const { return vars_[0]->tensor()->shape(); }

   private:
    tensorflow::core::RefCountPtr<Var> vars_[3];
    std::unique_ptr<tensorflow::mutex_lock> locks_[3];
    bool ready_ = false;
};

struct Settings {
    float alpha, one_minus_beta_1, one_minus_beta_2, epsilon, clip;
};

bool GetSettings(OpKernelContext* ctx, const char* op, int first, Settings* settings) {
    float values[5];
    for (int i = 0; i < 5; ++i) {
        const Tensor& t = ctx->input(first + i);
        if (!tensorflow::TensorShapeUtils::IsScalar(t.shape())) {
            ctx->CtxFailure(tensorflow::errors::InvalidArgument(op, ": input ", first + i,
                                                                " must be a scalar, got shape ",
                                                                t.shape().DebugString()));
            return false;
        }
        values[i] = t.scalar<float>()();
    }
    *settings = {values[0], values[1], values[2], values[3], values[4]};
    return true;
}

// The divisor of the clipped values g * clip / max(norm, clip), 1 without clipping; a
// norm that is not a number makes every value one, as it does in the optimizer.
float ClipDivisor(const Eigen::Map<const Eigen::ArrayXf>& g, float clip) {
    if (!(clip > 0.0f)) return 0.0f;
    const float norm = static_cast<float>(std::sqrt(g.cast<double>().square().sum()));
    return std::isnan(norm) ? norm : std::max(norm, clip);
}

class ApplyAdamOp : public OpKernel {
   public:
    explicit ApplyAdamOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        Settings s;
        if (!GetSettings(ctx, "FabrikonApplyAdam", 4, &s)) return;
        float* data[3];
        LockedMoments moments(ctx, "FabrikonApplyAdam", data);
        if (!moments.ready()) return;
        const Tensor& gradient = ctx->input(3);
        OP_REQUIRES(ctx, moments.shape() == gradient.shape(),
                    tensorflow::errors::InvalidArgument(
                        "FabrikonApplyAdam: the variable has shape ", moments.shape().DebugString(),
                        ", the gradient ", gradient.shape().DebugString()));
        const int64_t n = gradient.NumElements();
        Eigen::Map<Eigen::ArrayXf> x(data[0], n), m(data[1], n), v(data[2], n);
        const Eigen::Map<const Eigen::ArrayXf> g(gradient.flat<float>().data(), n);
        const float divisor = ClipDivisor(g, s.clip);
        if (divisor != 0.0f) {
            const Eigen::ArrayXf clipped = (g * s.clip) / divisor;
            m += (clipped - m) * s.one_minus_beta_1;
            v += (clipped.square() - v) * s.one_minus_beta_2;
        } else {
            m += (g - m) * s.one_minus_beta_1;
            v += (g.square() - v) * s.one_minus_beta_2;
        }
        x -= (m * s.alpha) / (v.sqrt() + s.epsilon);
    }
};

template <typename Index>
class ApplyAdamRowsOp : public OpKernel {
   public:
    explicit ApplyAdamRowsOp(OpKernelConstruction* ctx) : OpKernel(ctx) {}

    void Compute(OpKernelContext* ctx) override {
        static const char* const kOp = "FabrikonApplyAdamRows";
        Settings s;
        if (!GetSettings(ctx, kOp, 5, &s)) return;
        float* data[3];
        LockedMoments moments(ctx, kOp, data);
        if (!moments.ready()) return;
        const Tensor& values = ctx->input(3);
        const Tensor& rows = ctx->input(4);
        const tensorflow::TensorShape& shape = moments.shape();
        OP_REQUIRES(ctx,
                    shape.dims() >= 1 && rows.dims() == 1 && values.dims() == shape.dims() &&
                        values.dim_size(0) == rows.dim_size(0),
                    tensorflow::errors::InvalidArgument(
                        kOp,
                        ": the values must be one per row of rows with the shape of the variable's "
                        "rows, got "
                        "values ",
                        values.shape().DebugString(), ", rows ", rows.shape().DebugString(),
                        ", variable ", shape.DebugString()));
        for (int d = 1; d < shape.dims(); ++d) {
            OP_REQUIRES(ctx, values.dim_size(d) == shape.dim_size(d),
                        tensorflow::errors::InvalidArgument(
                            kOp, ": the values have shape ", values.shape().DebugString(),
                            ", the variable ", shape.DebugString()));
        }
        const int64_t count = shape.dim_size(0);
        const int64_t width = count == 0 ? 0 : shape.num_elements() / count;
        const auto index = rows.flat<Index>();
        for (int64_t i = 0; i < index.size(); ++i) {
            OP_REQUIRES(
                ctx, index(i) >= 0 && index(i) < count,
                tensorflow::errors::InvalidArgument(kOp, ": row ", index(i), " at position ", i,
                                                    " is not a row of the variable's ", count));
        }
        const Eigen::Map<const Eigen::ArrayXf> given(values.flat<float>().data(),
                                                     values.NumElements());
        const float divisor = ClipDivisor(given, s.clip);
        // The rows' summed (clipped) values: the gradient of every row, 0 where none came.
        Tensor summed_tensor;
        OP_REQUIRES_OK(ctx, ctx->allocate_temp(tensorflow::DT_FLOAT, shape, &summed_tensor));
        float* summed = summed_tensor.flat<float>().data();
        std::fill(summed, summed + shape.num_elements(), 0.0f);
        const float* in = values.flat<float>().data();
        for (int64_t i = 0; i < index.size(); ++i) {
            float* row = summed + static_cast<int64_t>(index(i)) * width;
            const float* value = in + i * width;
            if (divisor != 0.0f) {
                for (int64_t j = 0; j < width; ++j) row[j] += (value[j] * s.clip) / divisor;
            } else {
                for (int64_t j = 0; j < width; ++j) row[j] += value[j];
            }
        }
        const int64_t n = shape.num_elements();
        Eigen::Map<Eigen::ArrayXf> x(data[0], n), m(data[1], n), v(data[2], n);
        const Eigen::Map<const Eigen::ArrayXf> g(summed, n);
        m = (m - m * s.one_minus_beta_1) + g * s.one_minus_beta_1;
        v = (v - v * s.one_minus_beta_2) + g.square() * s.one_minus_beta_2;
        x -= (m * s.alpha) / (v.sqrt() + s.epsilon);
    }
};

}  // namespace

REGISTER_KERNEL_BUILDER(Name("FabrikonApplyAdam").Device(tensorflow::DEVICE_CPU), ApplyAdamOp);
REGISTER_KERNEL_BUILDER(Name("FabrikonApplyAdamRows")
                            .Device(tensorflow::DEVICE_CPU)
                            .TypeConstraint<int32_t>("Tindices"),
                        ApplyAdamRowsOp<int32_t>);
REGISTER_KERNEL_BUILDER(Name("FabrikonApplyAdamRows")
                            .Device(tensorflow::DEVICE_CPU)
                            .TypeConstraint<int64_t>("Tindices"),
                        ApplyAdamRowsOp<int64_t>);
