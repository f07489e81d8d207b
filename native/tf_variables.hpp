// What the TensorFlow kernels that update a float32 variable in place share.

#pragma once

#include <cstddef>
#include <cstring>

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_var.h"

namespace fabrikon_tf {

// Gives the variable (locked by the caller, float32) a buffer of its own to write in
// place. A value read from the variable earlier in the step may still be in use
// (TensorFlow's reads share the variable's buffer): it keeps the old values and the
// update goes to a copy, as TensorFlow's own updates do.
inline tensorflow::Status OwnBuffer(tensorflow::OpKernelContext* ctx, tensorflow::Var* var) {
    tensorflow::Tensor* tensor = var->tensor();
    if (!var->copy_on_read_mode.load() && tensor->RefCountIsOne()) return tsl::OkStatus();
    tensorflow::Tensor copy;
    TF_RETURN_IF_ERROR(ctx->allocate_temp(tensorflow::DT_FLOAT, tensor->shape(), &copy));
    if (tensor->NumElements() > 0) {
        std::memcpy(copy.flat<float>().data(), tensor->flat<float>().data(),
                    sizeof(float) * static_cast<size_t>(tensor->NumElements()));
    }
    *tensor = copy;
    return tsl::OkStatus();
}

}  // namespace fabrikon_tf
