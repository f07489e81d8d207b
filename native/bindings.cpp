// Python bindings of the native core, fabrikon._native. Every kernel checks
// its arrays (dimension, dtype) here and computes with the GIL released; the
// kernels themselves check values and throw std::invalid_argument, which
// reaches Python as ValueError (WordsExhaustedError, a ValueError of its own,
// where the date shift runs out of random words).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "date_shift.hpp"
#include "formatted_string.hpp"
#include "kde.hpp"
#include "lagged_correlation.hpp"
#include "latent_density.hpp"
#include "sanitizer.hpp"

namespace py = pybind11;

namespace {

// The branch is picked at compile time from T; the text only feeds the error messages of
// vector_arg, so an element type newly taken there needs its own branch here.
template <typename T>
const char* dtype_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
}

// NumPy's one-letter kind code for T. The floating test has to come first:
// std::is_signed_v<double> is true as well, so with the order reversed a double would come out as
// 'i'.
template <typename T>
char dtype_kind() {
    if constexpr (std::is_floating_point_v<T>) return 'f';
    if constexpr (std::is_signed_v<T>) return 'i';
    return 'u';
}

// Writes the shape as Python prints a tuple, so a lone dimension keeps its trailing comma: shape 3
// gives (3,), 2 by 3 gives (2, 3), and a zero-dimensional array gives ().
std::string shape_text(const py::array& arr) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < arr.ndim(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(arr.shape(d));
    }
    return text + (arr.ndim() == 1 ? ",)" : ")");
}

// The argument as a contiguous one-dimensional array of T. Only arrays of
// T's dtype are taken (in any byte order or stride); nothing is converted
// between kinds, so a float array never turns into integers silently.
template <typename T>
py::array_t<T, py::array::c_style> vector_arg(const py::object& obj, const char* name) {
    // Built before the checks so that each failure below only has to append what it found instead,
    // as in "offsets must be a one-dimensional numpy array of dtype int64, got dtype float64".
    const std::string expected = std::string(name) +
                                 " must be a one-dimensional numpy array of dtype " +
                                 dtype_name<T>() + ", got ";
    if (!py::isinstance<py::array>(obj)) {
        throw py::value_error(expected + "an object of type " +
                              std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) throw py::value_error(expected + "an array of shape " + shape_text(arr));
    const py::dtype dtype = arr.dtype();
    // Kind and item size are compared instead of the dtype itself, which lets a byte-swapped int64
    // through. For T = int64, an int32 array fails on the size (4 against 8) and a uint64 array on
    // the kind ('u' against 'i').
    if (dtype.kind() != dtype_kind<T>() ||
        dtype.itemsize() != static_cast<py::ssize_t>(sizeof(T))) {
        throw py::value_error(expected + "dtype " + std::string(py::str(dtype)));
    }
    // After the checks only byte order and memory layout can still differ. An array that is
    // already native and contiguous is passed on as it is; others are copied, so the caller has to
    // keep the result alive while it uses the data pointer.
    auto result = py::array_t < T, py::array::c_style | py::array::forcecast > ::ensure(arr);
    if (!result) throw py::error_already_set();  // the copy failed, a Python error is set
    return result;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() =
        "Native kernels of fabrikon (C++17). Kernels take and return numpy arrays, check their\n"
        "inputs with ValueError and release the GIL while they compute. Their plain\n"
        "Python/numpy forms are in fabrikon.util.native_reference.";

    py::class_<fabrikon::GaussianKdeMass>(m, "GaussianKdeMass", R"doc(
Probability mass of a one-dimensional Gaussian kernel density estimate over cells.

GaussianKdeMass(offsets, bandwidth)

offsets: one-dimensional float64 array of the m training offsets (finite, any order;
    a sorted copy is kept, so the object is built once per fitted kernel).
bandwidth: the kernel's standard deviation h, as a gaussian_kde uses it for 1-D data
    (sqrt(covariance) = data standard deviation times the bandwidth factor). 0 makes
    every offset a point mass: the limit of a vanishing bandwidth, for a single
    training value or a constant column, which a gaussian_kde cannot fit.

Raises ValueError for an empty or non-finite offsets array, a bandwidth that is
negative or not finite, or an array of the wrong dtype or shape.
)doc")
        .def(py::init([](const py::object& offsets, double bandwidth) {
                 const auto x = vector_arg<double>(offsets, "offsets");
                 const double* data = x.data();
                 const std::size_t m = static_cast<std::size_t>(x.size());
                 // Declared after x, so it is destroyed first: the GIL is held again before x
                 // drops its reference, also when the constructor throws. From here to the return
                 // only raw memory is touched.
                 py::gil_scoped_release release;
                 // The vector copies the offsets, so the finished object does not refer to the
                 // numpy array and later changes to that array have no effect.
                 return std::make_unique<fabrikon::GaussianKdeMass>(
                     std::vector<double>(data, data + m), bandwidth);
             }),
             py::arg("offsets"), py::arg("bandwidth"))
        .def(
            "cell_mass",
            [](const fabrikon::GaussianKdeMass& self, const py::object& queries,
               double half_width) {
                const auto y = vector_arg<double>(queries, "queries");
                const std::size_t k = static_cast<std::size_t>(y.size());
                // Made while the GIL is held, since it creates a Python object; the kernel then
                // fills its k values through the raw pointer res.
                py::array_t<double> out(static_cast<py::ssize_t>(k));
                const double* in = y.data();
                double* res = out.mutable_data();
                {
                    // The inner braces end the release before out is returned, because handing a
                    // numpy array to Python needs the GIL.
                    py::gil_scoped_release release;
                    self.cell_mass(in, k, half_width, res);
                }
                return out;
            },
            py::arg("queries"), py::arg("half_width"), R"doc(
Probability mass of the cell [y - half_width, y + half_width] around each query y.

For each y: the mean over the training offsets x_i of
Phi((y + w - x_i) / h) - Phi((y - w - x_i) / h), w = half_width, h = bandwidth.
Points more than 8 bandwidths outside the cell count as nothing and points more
than 8 bandwidths inside it as whole, so each result errs by less than 1.3e-15
(the estimate's total mass being 1); the cost per query is O(log m) plus the
clusters of points within 8 bandwidths of the cell edges. With bandwidth 0 a
point strictly inside the cell counts 1 and one on an edge 1/2; a cell of
half_width 0 holds nothing.

queries: one-dimensional float64 array of k offsets; NaN gives NaN.
half_width: w, finite and >= 0.
Returns a float64 array of k masses. Raises ValueError for a half_width that is
negative or not finite, or an array of the wrong dtype or shape.
)doc");

    // ValueError is the base on the Python side, so one except clause catches both this and a
    // refused argument. Without the registration pybind11 would turn the class, a
    // std::runtime_error, into RuntimeError.
    py::register_exception<fabrikon::WordsExhaustedError>(m, "WordsExhaustedError",
                                                          PyExc_ValueError);

    m.def(
        "keep_order_shifts",
        [](const py::object& gaps, const py::object& offsets, std::int64_t lower_bound,
           std::int64_t upper_bound, const py::object& words) {
            const auto g = vector_arg<std::int64_t>(gaps, "gaps");
            const auto o = vector_arg<std::int64_t>(offsets, "offsets");
            const auto w = vector_arg<std::uint64_t>(words, "words");
            const std::size_t n = static_cast<std::size_t>(g.size());
            // Sized by gaps alone and not filled beforehand: the kernel first checks that offsets
            // run from 0 to n without decreasing, so its loops write each row once.
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
            const std::int64_t* gp = g.data();
            const std::int64_t* op = o.data();
            const std::uint64_t* wp = w.data();
            std::int64_t* res = out.mutable_data();
            const std::size_t n_offsets = static_cast<std::size_t>(o.size());
            const std::size_t n_words = static_cast<std::size_t>(w.size());
            {
                // If the kernel throws, unwinding ends this release first, so pybind11 has the GIL
                // when it turns the exception into a Python one; the partly written out is
                // dropped.
                py::gil_scoped_release release;
                fabrikon::keep_order_shifts(gp, n, op, n_offsets, lower_bound, upper_bound, wp,
                                            n_words, res);
            }
            return out;
        },
        py::arg("gaps"), py::arg("offsets"), py::arg("lower_bound"), py::arg("upper_bound"),
        py::arg("words"), R"doc(
Order-keeping date shifts, in whole days, one per row.

Rows come sorted by date within each sequence (an entity, or the whole column);
sequence s is rows offsets[s] to offsets[s + 1] - 1.

gaps: int64 array of n whole days (rounded down) from the previous row's date in
    the same sequence; 0 for a sequence's first row and where a date is missing.
offsets: int64 array of the sequence bounds: 0 first, n last, never decreasing.
lower_bound, upper_bound: shifts run from -lower_bound to upper_bound days.
words: uint64 array of random words from a strong source (os.urandom); the kernel
    keeps nothing of them.

Within a sequence, prev starts at -lower_bound; each row draws its shift uniformly
from [lo, upper_bound], lo = max(-lower_bound, prev - max(gap, 1) + 1), and prev
becomes that shift. So dates at least one day apart stay at least one day apart and
in order, and closer dates never come closer.

Words: each draw takes the next unused word x, in row order. With s = upper_bound -
lo + 1, it yields lo + floor(x * s / 2^64) unless (x * s mod 2^64) < (2^64 mod s),
in which case x is rejected and the next word tried (Lemire's unbiased method; a
word is rejected with probability below s / 2^64, about 5e-14 for a range of a
million days, so n words plus a few spare ones suffice for ranges of days).

Returns an int64 array of n shifts. Raises ValueError for arrays of the wrong dtype
or shape, inconsistent offsets, a negative gap, an empty range of shifts
(-lower_bound > upper_bound); WordsExhaustedError (a ValueError) when the words
run out.
)doc");

    fabrikon::bind_latent_density(m);

    fabrikon::register_sanitizer(m);
    fabrikon::register_lagged_correlation(m);
    // Adds formatted_strings, which follows the same pattern as keep_order_shifts: arrays are
    // checked first, then the kernel runs on raw pointers without the GIL.
    fabrikon::register_formatted_strings(m);
}
