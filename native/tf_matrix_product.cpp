// TensorFlow kernel of the networks' matrix products in training. TensorFlow
// computes a product the size of a training step's (a batch of a few hundred
// rows by a few hundred units) on one thread; here the rows of the output are
// cut into blocks that the calling thread and helper threads share: threads of
// the library's own that stay awake between the products of a step (as many
// as TensorFlow's intra-op threads), or TensorFlow's intra-op pool where there
// are none.
//
// The caller does not hand the whole product to the helpers and sleep: it takes
// blocks itself, and the helpers take what is left when they come. So the
// product never waits on a thread that has not started (a block is only ever
// waited for while a running thread computes it), and a helper that comes late
// costs time but not the result. Each block is an Eigen product, compiled for
// the instruction set the library is built for.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <Eigen/Core>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/platform/threadpool.h"

namespace {

using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::shape_inference::DimensionHandle;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrix = Eigen::Map<const RowMajor>;
using OutMatrix = Eigen::Map<RowMajor>;

// Rows of the output per block: small enough for five threads to share a batch
// of 256, large enough for the product's kernel to run at its speed.
constexpr int64_t kRowsPerBlock = 32;
// Below this many multiply-adds the product is done by the calling thread alone.
constexpr double kSharedProductSize = 5e5;
// Pauses (tens of nanoseconds each) before the waiting thread yields its processor.
constexpr int64_t kSpinsBeforeYielding = 20000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Helper threads that stay awake for a while after their last product. A step
// of the networks runs a product every few hundred microseconds; a thread of
// TensorFlow's pool that went to sleep in between wakes 30-100 us after it is
// called, about as long as the product takes with its help. These threads wait
// for the next product by spinning (and giving way to other threads every few
// microseconds) for kAwakeMicroseconds after their last one, then sleep until
// the next, so that outside training they cost nothing.
constexpr int64_t kAwakeMicroseconds = 2000;

class Helpers {
   public:
    // The helpers of this process, made by the first call: as many as TensorFlow's
    // intra-op threads (threads), but one fewer than the processors this process may
    // run on, so that the calling thread keeps one. Null where there would be none or
    // the system refuses the threads: TensorFlow's pool is used then.
    static Helpers* Get(int threads) {
        static std::mutex creation;
        static Helpers* helpers = nullptr;
        static pid_t made_in = 0;
        std::lock_guard<std::mutex> lock(creation);
        // A forked child has none of its parent's threads: it makes its own (the
        // parent's object is left as it is and never touched again).
        if (made_in != getpid()) {
            made_in = getpid();
            helpers = nullptr;
            const int count = std::min(threads, Processors() - 1);
            if (count > 0) {
                auto* made = new Helpers();
                if (made->Start(count)) helpers = made;  // else left to the threads it started
            }
        }
        return helpers;
    }

    // Up to seats helpers call work() once each, as they come.
    void Offer(std::function<void()> work, int64_t seats) {
        auto job = std::make_shared<Job>();
        job->work = std::move(work);
        job->seats.store(seats, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            generation_.fetch_add(1, std::memory_order_release);
        }
        if (sleeping_.load(std::memory_order_acquire) > 0) wake_.notify_all();
    }

    int Count() const { return count_; }

   private:
    struct Job {
        std::function<void()> work;
        std::atomic<int64_t> seats;
    };

    static int Processors() {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }

    bool Start(int count) {
        try {
            for (int i = 0; i < count; ++i) {
                std::thread([this] { Run(); }).detach();
                ++count_;
            }
        } catch (const std::system_error&) {
            return count_ > 0;
        }
        return true;
    }

    void Run() {
        uint64_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            // Awake: look for a new job, for a while.
            auto last = std::chrono::steady_clock::now();
            for (int64_t spins = 1;; ++spins) {
                const uint64_t now = generation_.load(std::memory_order_acquire);
                if (now != seen) {
                    seen = now;
                    std::shared_ptr<Job> job;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        job = job_;
                    }
                    if (job->seats.fetch_sub(1, std::memory_order_acq_rel) > 0) job->work();
                    last = std::chrono::steady_clock::now();
                    spins = 0;
                    continue;
                }
                Pause();
                if (spins % 256 == 0) {
                    std::this_thread::yield();
                    if (std::chrono::steady_clock::now() - last >
                        std::chrono::microseconds(kAwakeMicroseconds)) {
                        break;
                    }
                }
            }
            // Asleep until the next job.
            std::unique_lock<std::mutex> lock(mutex_);
            sleeping_.fetch_add(1, std::memory_order_acq_rel);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            sleeping_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    int count_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Job> job_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> sleeping_{0};
};

struct Blocks {
    std::atomic<int64_t> next{0};      // the next block to be claimed
    std::atomic<int64_t> finished{0};  // blocks computed
};

// c = a * b, where a and b are (possibly transposed) maps; c is row-major. The
// rows are shared with the threads of pool unless it is null.
template <typename A, typename B>
void Product(const A& a, const B& b, OutMatrix& c, tensorflow::thread::ThreadPool* pool) {
    const int64_t rows = c.rows();
    const double size = static_cast<double>(rows) * c.cols() * a.cols();
    const int64_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
    const int64_t helpers =
        pool == nullptr || size < kSharedProductSize
            ? 0
            : std::min<int64_t>(blocks - 1, static_cast<int64_t>(pool->NumThreads()));
    if (helpers <= 0) {
        c.noalias() = a * b;
        return;
    }
    // The state outlives the call (a helper may wake after the product is done);
    // the matrices are touched only for a claimed block, and every claimed block
    // is finished before this function returns.
    auto state = std::make_shared<Blocks>();
    auto work = [state, blocks, rows, &a, &b, &c]() {
        for (;;) {
            const int64_t block = state->next.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks) return;
            const int64_t first = block * kRowsPerBlock;
            const int64_t count = std::min(kRowsPerBlock, rows - first);
            c.middleRows(first, count).noalias() = a.middleRows(first, count) * b;
            state->finished.fetch_add(1, std::memory_order_release);
        }
    };
    if (Helpers* awake = Helpers::Get(pool->NumThreads())) {
        awake->Offer(work, std::min<int64_t>(helpers, awake->Count()));
    } else {
        for (int64_t i = 0; i < helpers; ++i) pool->Schedule(work);
    }
    work();
    // Every block is claimed: what is left is computing on a running thread, for about
    // a block's time, unless the system took that thread away (then give way to it).
    for (int64_t spins = 0; state->finished.load(std::memory_order_acquire) < blocks; ++spins) {
        if (spins < kSpinsBeforeYielding) {
            Pause();
        } else {
            std::this_thread::yield();
        }
    }
}

class MatrixProductOp : public OpKernel {
   public:
    explicit MatrixProductOp(OpKernelConstruction* ctx) : OpKernel(ctx) {
        OP_REQUIRES_OK(ctx, ctx->GetAttr("transpose_a", &transpose_a_));
        OP_REQUIRES_OK(ctx, ctx->GetAttr("transpose_b", &transpose_b_));
        OP_REQUIRES_OK(ctx, ctx->GetAttr("shared", &shared_));
    }

    void Compute(OpKernelContext* ctx) override {
        const Tensor& a = ctx->input(0);
        const Tensor& b = ctx->input(1);
        OP_REQUIRES(ctx, a.dims() == 2 && b.dims() == 2,
                    tensorflow::errors::InvalidArgument("a and b must be matrices, got shapes ",
                                                        a.shape().DebugString(), " and ",
                                                        b.shape().DebugString()));
        const int64_t rows = a.dim_size(transpose_a_ ? 1 : 0);
        const int64_t inner = a.dim_size(transpose_a_ ? 0 : 1);
        const int64_t inner_b = b.dim_size(transpose_b_ ? 1 : 0);
        const int64_t cols = b.dim_size(transpose_b_ ? 0 : 1);
        OP_REQUIRES(ctx, inner == inner_b,
                    tensorflow::errors::InvalidArgument(
                        "a and b do not multiply: shapes ", a.shape().DebugString(), " and ",
                        b.shape().DebugString(), " with transpose_a=", transpose_a_,
                        ", transpose_b=", transpose_b_));
        Tensor* out;
        OP_REQUIRES_OK(ctx, ctx->allocate_output(0, TensorShape({rows, cols}), &out));
        if (rows == 0 || cols == 0) return;
        OutMatrix c(out->flat<float>().data(), rows, cols);
        if (inner == 0) {
            c.setZero();
            return;
        }
        ConstMatrix ma(a.flat<float>().data(), a.dim_size(0), a.dim_size(1));
        ConstMatrix mb(b.flat<float>().data(), b.dim_size(0), b.dim_size(1));
        auto* threads = ctx->device()->tensorflow_cpu_worker_threads();
        auto* pool = threads == nullptr || !shared_ ? nullptr : threads->workers;
        if (!transpose_a_ && !transpose_b_) {
            Product(ma, mb, c, pool);
        } else if (transpose_a_ && !transpose_b_) {
            Product(ma.transpose(), mb, c, pool);
        } else if (!transpose_a_) {
            Product(ma, mb.transpose(), c, pool);
        } else {
            Product(ma.transpose(), mb.transpose(), c, pool);
        }
    }

   private:
    bool transpose_a_;
    bool transpose_b_;
    bool shared_;
};

}  // namespace

REGISTER_OP("FabrikonMatrixProduct")
    .Input("a: float")
    .Input("b: float")
    .Attr("transpose_a: bool = false")
    .Attr("transpose_b: bool = false")
    .Attr("shared: bool = true")
    .Output("product: float")
    .SetShapeFn([](InferenceContext* c) {
        ShapeHandle a, b;
        TF_RETURN_IF_ERROR(c->WithRank(c->input(0), 2, &a));
        TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 2, &b));
        bool transpose_a, transpose_b;
        TF_RETURN_IF_ERROR(c->GetAttr("transpose_a", &transpose_a));
        TF_RETURN_IF_ERROR(c->GetAttr("transpose_b", &transpose_b));
        DimensionHandle inner;
        TF_RETURN_IF_ERROR(
            c->Merge(c->Dim(a, transpose_a ? 0 : 1), c->Dim(b, transpose_b ? 1 : 0), &inner));
        c->set_output(0, c->Matrix(c->Dim(a, transpose_a ? 1 : 0), c->Dim(b, transpose_b ? 0 : 1)));
        return tsl::OkStatus();
    })
    .Doc(R"doc(
The matrix product of a and b (each transposed first where its attribute says
so), its output rows shared between the calling thread and helper threads; with
shared false, on the calling thread alone (a product off the step's chain,
such as a weight's gradient, then leaves the threads to the products on it).
)doc");

REGISTER_KERNEL_BUILDER(Name("FabrikonMatrixProduct").Device(tensorflow::DEVICE_CPU),
                        MatrixProductOp);
