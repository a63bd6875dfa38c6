// inktex for Python: strokes in, the library's answer and its alternatives out. Recognition
// goes through a recogniser of inktex_recognizer.h, as the tool's and the server's does, on the
// records the tool would make of the same ink, so the answers are those of any other host.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include "api/library.h"
#include "decode/decode.h"
#include "workers/library_call.h"
#include "ink/ink.h"
#include "ink/stroke_arrays.h"
#include "inktex.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// default_network accepts a folder only when this file and the dictionary named below are both
// regular files in it, so a network is never paired with a dictionary from another folder.
constexpr const char* kModelFile = "inktex.pt";
constexpr const char* kDictionaryFile = "inktex.dict";
constexpr const char* kStrokesForm =
    "strokes must be a list of strokes, each a list of (x, y) points or an N x 2 array";

// The library holds one state per process and refuses overlapping calls: every call of it goes
// through `library`, taken without the GIL so that other Python threads run meanwhile.
enum class Network { kNone, kLoaded, kFailed };
// `network` is atomic because recognize reads it before it holds `library`. That early read only
// decides whether a first load is worth trying, and the state that counts is read again under the
// lock. After a failed load both paths are empty and `network` is kFailed.
struct ModuleState {
    std::mutex library;
    std::atomic<Network> network{Network::kNone};
    std::string model;       // the loaded files, guarded by `library`
    std::string dictionary;
    // Also guarded by `library`. It stays false while OMP_NUM_THREADS alone decides the count, so
    // a later load with threads= still tries to set the inter-op count too.
    bool threads_chosen = false;
};

// Never destroyed: a thread may still be recognising while the interpreter exits.
ModuleState& module_state() {
    static ModuleState* state = new ModuleState;
    return *state;
}

// This module's file, taken when it is loaded (the path it was opened by may be relative to the
// working folder of that moment).
fs::path& module_file() {
    // Empty until find_module_file has run, and still empty if dladdr could not name the module.
    // model_folders then has no folder to offer.
    static fs::path file;
    return file;
}

// dladdr, given the address of this very function, reports the shared object that contains it,
// which is the extension module and not the Python executable. The path is made absolute at once
// because a later chdir would change what a relative one means.
void find_module_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&find_module_file), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code error;
        module_file() = fs::absolute(info.dli_fname, error);
    }
}

// Needs the GIL: it sets Python's error indicator, and error_already_set then takes that pending
// error along as a C++ exception. Code that runs with the GIL released must throw a C++ exception
// type instead, as records_of does.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Answers are the dictionary's bytes; a dictionary that is not UTF-8 must not make them unreadable.
py::str text_of(const std::string& bytes) {
    // "replace" puts U+FFFD in place of bytes that do not decode, so a null result means a failure
    // of another sort, such as lack of memory. The new reference is handed over to the py::str
    // below without another increment.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// ---- strokes ----

std::string shape_text(const py::array& a) {
    // Written as Python prints a shape, with the trailing comma of a one-element tuple: (2,) for
    // one dimension, (4, 3) for two.
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// Checks run from the element type to the shape to the single values, so the message names the
// most basic problem first. `index` counts strokes from 0 and serves only the messages. Booleans,
// strings and complex numbers are refused by their numpy kind and not converted.
inktex::ink::InkStroke stroke_from_python(py::handle object, std::size_t index) {
    const std::string where = "stroke " + std::to_string(index);
    // ensure clears the Python error and returns an empty object when numpy cannot build an array,
    // so the ValueError below is the only error the caller sees.
    py::array a = py::array::ensure(object);
    if (!a) raise(PyExc_ValueError, where + " is not a sequence of (x, y) points");
    const char kind = a.dtype().kind();
    if (kind == 'O') {
        // Numbers numpy keeps as objects (ints beyond 64 bits, fractions) are read as floats;
        // anything else there (None, which astype would make NaN) is no coordinate.
        const py::object real = py::module_::import("numbers").attr("Real");
        // `flat` visits the elements whatever the number of dimensions, which is needed because
        // the shape has not been checked yet. Python's bool is a subclass of int and so counts as
        // Real; it is excluded by name to match the refusal of boolean arrays.
        for (py::handle value : a.attr("flat")) {
            if (!py::isinstance(value, real) || py::isinstance<py::bool_>(value)) {
                raise(PyExc_TypeError, where + ": coordinates must be numbers, not " +
                                           std::string(py::str(py::type::handle_of(value).attr("__name__"))));
            }
        }
        a = a.attr("astype")("float64");
    } else if (kind != 'i' && kind != 'u' && kind != 'f') {
        raise(PyExc_TypeError, where + ": coordinates must be numbers, not " +
                                   std::string(py::str(a.dtype())));
    }
    inktex::ink::InkStroke stroke;
    // Must come before the shape check: an empty list becomes an array of shape (0,), which is not
    // N x 2 but is accepted as a stroke without points.
    if (a.size() == 0) return stroke;
    if (a.ndim() != 2 || a.shape(1) != 2) {
        std::string message = where + " has shape " + shape_text(a) + ", not N x 2 (x, y) points";
        // The usual way to get here is passing one stroke where a list of strokes belongs. For
        // [(0, 0), (40, 60)] the first point (0, 0) is taken as stroke 0 with shape (2,), and the
        // hint tells the caller to add the outer list.
        if (a.ndim() == 1 && a.shape(0) == 2) message += "; a single stroke goes in a list: [stroke]";
        raise(PyExc_ValueError, message);
    }
    // Integers and other float widths become double here. The unchecked view below does not test
    // its indices, so v(i, 0) and v(i, 1) rely on the check above that the second dimension is
    // exactly 2.
    const auto values = py::array_t<double, py::array::forcecast>::ensure(a);
    if (!values) raise(PyExc_TypeError, where + ": coordinates must be numbers");
    const auto v = values.unchecked<2>();
    stroke.reserve(static_cast<std::size_t>(v.shape(0)));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        const double x = v(i, 0), y = v(i, 1);
        // Tested after the conversion to double, so a wider float that overflows to infinity is
        // refused along with NaN and infinities that were given as such.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            raise(PyExc_ValueError, where + ", point " + std::to_string(i) + ": (" +
                                        std::string(py::repr(py::float_(x))) + ", " +
                                        std::string(py::repr(py::float_(y))) +
                                        ") is not a finite position");
        }
        stroke.push_back({x, y});
    }
    return stroke;
}

inktex::ink::Ink ink_from_python(py::handle strokes) {
    // These types are iterable, so py::iter would accept them. An empty string or dict would even
    // pass as ink without strokes, and a filled one would fail later with a misleading message
    // about stroke 0.
    if (py::isinstance<py::str>(strokes) || py::isinstance<py::bytes>(strokes) ||
        PyByteArray_Check(strokes.ptr()) || PyDict_Check(strokes.ptr())) {
        raise(PyExc_TypeError, std::string(kStrokesForm) + ", not " +
                                   std::string(py::str(py::type::handle_of(strokes).attr("__name__"))));
    }
    py::iterator items;
    try {
        // Any iterable will do, a generator included, since it is walked once. Only the TypeError
        // for an object that cannot be iterated is reworded; an error raised by the object's own
        // __iter__ reaches the caller unchanged.
        items = py::iter(strokes);
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise(PyExc_TypeError, std::string(kStrokesForm) + ", not " +
                                   std::string(py::str(py::type::handle_of(strokes).attr("__name__"))));
    }
    inktex::ink::Ink ink;
    for (; items != py::iterator::sentinel(); ++items) {
        ink.strokes.push_back(stroke_from_python(*items, ink.strokes.size()));
    }
    return ink;
}

// The records the tool makes of the same ink: a stroke-end marker after every stroke, scaled by
// the header's inktex_fit_units rule from the doubles.
std::vector<InkPoint> records_of(const inktex::ink::Ink& ink) {
    try {
        return inktex::ink::to_records(ink);
    } catch (const inktex::ink::InkError& e) {
        // recognize calls this with the GIL released. py::value_error is a plain C++ exception
        // that becomes a Python ValueError only when pybind11 translates it, after unwinding has
        // taken the GIL back; raise() would touch the interpreter too early.
        throw py::value_error(e.what());
    }
}

// ---- the network ----

std::vector<fs::path> model_folders() {
    // The order of this list is the search order of default_network. Without a known module folder
    // the list is empty, and the error there says "no folder".
    std::vector<fs::path> folders;
    const fs::path folder = module_file().parent_path();
    if (folder.empty()) return folders;
    const std::string relative = INKTEX_DATA_FROM_PYTHON;
    // INKTEX_DATA_FROM_PYTHON is a list of paths separated by colons, each relative to the
    // module's folder. For "a:b" the pass with start 0 ends at 1 and takes "a", the pass with
    // start 2 takes "b" up to the size 3, and start 4 ends the loop. The min turns find's npos
    // into the end of the string.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find(':', start), relative.size());
        // Normalising resolves ".." in the text alone, so two entries that spell the same folder
        // differently compare equal below and the folder is searched and reported once.
        const fs::path candidate = (folder / relative.substr(start, end - start) / "models").lexically_normal();
        if (std::find(folders.begin(), folders.end(), candidate) == folders.end()) folders.push_back(candidate);
        start = end + 1;
    }
    // An installed or copied module must never pick up a source tree it did not come with.
    std::error_code error;
    // equivalent compares the folders themselves, so a symbolic link to the build folder counts as
    // that folder. When either one does not exist it sets `error` and returns false, which leaves
    // the source tree out. Being last, the source models are used only if no earlier folder has a
    // network.
    if (fs::equivalent(folder, INKTEX_BUILD_MODULE_DIR, error)) folders.emplace_back(INKTEX_SOURCE_MODELS_DIR);
    return folders;
}

// Returns (model, dictionary), the order load uses, from the first folder that holds both. Each
// folder passed over is collected for the message. It needs the GIL, because raise sets a Python
// error.
std::pair<std::string, std::string> default_network() {
    std::string looked_in;
    for (const fs::path& folder : model_folders()) {
        // The overloads with an error code return false for a folder that is missing or cannot be
        // read, so the search goes on to the next one instead of throwing.
        std::error_code error;
        if (fs::is_regular_file(folder / kModelFile, error) &&
            fs::is_regular_file(folder / kDictionaryFile, error)) {
            return {(folder / kModelFile).string(), (folder / kDictionaryFile).string()};
        }
        looked_in += (looked_in.empty() ? "" : ", ") + folder.string();
    }
    raise(PyExc_FileNotFoundError,
          std::string("no shipped network (") + kModelFile + " and " + kDictionaryFile +
              ") found; looked in " + (looked_in.empty() ? "no folder" : looked_in) +
              "; pass model= and dictionary= to inktex.load");
}

std::string path_argument(const py::object& path, const char* what) {
    py::object text;
    try {
        // os.fspath takes str, bytes and path objects such as pathlib.Path, and raises TypeError
        // for the rest. A bytes path is used byte for byte, so file names that are not valid UTF-8
        // can be given that way.
        text = py::module_::import("os").attr("fspath")(path);
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise(PyExc_TypeError, std::string(what) + " must be a path");
    }
    return py::isinstance<py::bytes>(text) ? std::string(text.cast<py::bytes>()) : text.cast<std::string>();
}

// load_network calls this before it takes the lock or touches the library, so a mistyped path
// raises a precise error and leaves the network already loaded in use.
void check_file(const std::string& path, const char* what) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) raise(PyExc_FileNotFoundError, std::string(what) + " not found: " + path);
    if (!fs::is_regular_file(status)) raise(PyExc_ValueError, std::string(what) + " is not a file: " + path);
}

// One LibTorch thread unless the user chose (threads=, or OMP_NUM_THREADS, which LibTorch reads
// itself): the default of a thread per core collapses when other programs keep the cores busy.
void choose_threads(ModuleState& state, std::optional<int> threads) {
    // An explicit count always goes through. Without one the first choice stands: after
    // load(threads=4), a plain load() keeps 4 and does not fall back to 1.
    if (!threads && (state.threads_chosen || std::getenv("OMP_NUM_THREADS") != nullptr)) return;
    const int count = threads.value_or(1);
    at::set_num_threads(count);
    if (!state.threads_chosen) {
        // Possible only before any inter-op work, which a torch imported beside may have done.
        try {
            // LibTorch throws if the inter-op count was set before or its pool has already
            // started. That is ignored, because the intra-op count set above holds either way.
            at::set_num_interop_threads(count);
        } catch (const std::exception&) {
        }
    }
    state.threads_chosen = true;
}

// `first_use`: the load recognize makes when nothing was loaded yet, skipped if another thread
// has loaded meanwhile.
py::tuple load_network(const py::object& model, const py::object& dictionary,
                       const py::object& threads, bool first_use) {
    if (model.is_none() != dictionary.is_none()) {
        throw py::value_error("give both model and dictionary, or neither for the shipped network");
    }
    // Arguments are checked in full before any file is looked for. bool is tested apart from int
    // because threads=True would otherwise pass as 1.
    std::optional<int> thread_count;
    if (!threads.is_none()) {
        if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
            throw py::type_error("threads must be an int");
        }
        const long long count = threads.cast<long long>();
        if (count < 1 || count > 1024) throw py::value_error("threads must be between 1 and 1024");
        thread_count = static_cast<int>(count);
    }
    std::pair<std::string, std::string> files;
    if (model.is_none()) {
        files = default_network();
    } else {
        files = {path_argument(model, "model"), path_argument(dictionary, "dictionary")};
        check_file(files.first, "model");
        check_file(files.second, "dictionary");
    }
    std::error_code error;
    // Made absolute because these paths are stored and returned to the caller, and must still name
    // the same files after the working folder changes.
    files.first = fs::absolute(files.first, error).lexically_normal().string();
    files.second = fs::absolute(files.second, error).lexically_normal().string();

    ModuleState& state = module_state();
    // The mutex must be awaited without the GIL. A thread in this function holds the mutex while
    // it takes the GIL back at the end of the block below; if another thread waited for the mutex
    // with the GIL in hand, neither could go on. From the end of that block on both are held,
    // which the Python tuple below needs.
    std::unique_lock<std::mutex> lock(state.library, std::defer_lock);
    {
        const py::gil_scoped_release released;
        lock.lock();
    }
    // A failed load by another thread counts as well: the result is then two empty strings, and
    // recognize finds kFailed under the lock and raises. An explicit load never takes this exit
    // and loads again even for the same files.
    if (first_use && state.network != Network::kNone) return py::make_tuple(state.model, state.dictionary);
    choose_threads(state, thread_count);
    std::string why;
    // load_library takes the dictionary first, the reverse of the order in `files`; swapping the
    // two would still compile.
    const bool loaded = inktex::workers::load_library(files.second, files.first, &why);
    // A failure also discards the record of a network loaded earlier. Since the state is kFailed
    // and not kNone, recognize raises until a later load succeeds and does not quietly fall back
    // to the shipped network.
    state.network = loaded ? Network::kLoaded : Network::kFailed;
    state.model = loaded ? files.first : "";
    state.dictionary = loaded ? files.second : "";
    lock.unlock();
    if (!loaded) {
        throw std::runtime_error("cannot load the network " + files.first + " with the dictionary " +
                                 files.second + ": " + why + "; no network is loaded now");
    }
    // Built from the local paths and not from `state`, which another thread may change once the
    // lock is released.
    return py::make_tuple(files.first, files.second);
}

py::tuple load(const py::object& model, const py::object& dictionary, const py::object& threads) {
    return load_network(model, dictionary, threads, false);
}

// ---- recognition ----

// The answer's types are plain Python values (named tuples defined in the module's own
// namespace): comparable, hashable, picklable to another process, and dict-convertible.
constexpr const char* kValueTypes = R"(
import typing

class Alternative(typing.NamedTuple):
    """One reading of the expression: its LaTeX and calibrated probability (hypotheses of the
    same text summed)."""
    latex: str
    probability: float

class Symbol(typing.NamedTuple):
    """One symbol token of the answer: its place among the answer's tokens (the "tokens"
    spelling split at single spaces), the network's probability of it there, the strokes it
    was read from (indices into the strokes given, ascending) and the other symbols the network
    offered there, best first, any of which can take its place."""
    index: int
    latex: str
    probability: float
    strokes: typing.Tuple[int, ...]
    candidates: typing.Tuple[Alternative, ...]

class Answer(typing.NamedTuple):
    """The library's answer for one expression. status: "ok", or why there is no LaTeX:
    "too_little" (fewer than 30 records), "too_fast" (no usable writing), "data_error" (bad
    input or a failed recognition). latex: "" unless ok. probability: the answer's, None when
    the network gives none. alternatives: up to nbest readings, the answer first. symbols: the
    answer's symbols, () unless ok or when the network reads none."""
    status: str
    latex: str
    probability: typing.Optional[float]
    alternatives: typing.Tuple[Alternative, ...]
    symbols: typing.Tuple[Symbol, ...] = ()

    def to_dict(self):
        """The answer as the tool's and the server's JSON has it."""
        return {"status": self.status, "latex": self.latex, "probability": self.probability,
                "alternatives": [a._asdict() for a in self.alternatives],
                "symbols": [dict(s._asdict(), strokes=list(s.strokes),
                                 candidates=[c._asdict() for c in s.candidates]) for s in self.symbols]}

def recognize(strokes, nbest=1, format="tokens"):
    """Recognises one expression. strokes: a list of strokes in writing order, each a list of
    (x, y) points or an N x 2 array of any numeric type, in any unit (scaled like the tool
    scales ink files). Returns an Answer with up to nbest alternatives, spelled as the
    library's spaced tokens (format="tokens") or compact LaTeX ("compact"). Loads the shipped
    network first if none is loaded. Raises TypeError or ValueError for input that is not
    strokes of finite numbers. A function of this module's own, so that it pickles to the
    processes of a multiprocessing pool."""
    return _recognize(strokes, nbest, format)
)";

py::object recognize(py::handle strokes, long long nbest, const std::string& format) {
    // The arguments and then the strokes are checked before the network is loaded, so a bad call
    // fails without the cost of a first load.
    if (nbest < 1) throw py::value_error("nbest must be at least 1");
    if (format != "tokens" && format != "compact") {
        throw py::value_error("format must be \"tokens\" or \"compact\", not " + std::string(py::repr(py::str(format))));
    }
    // Applied to the answer and its alternatives only. The symbols below go through text_of
    // directly and keep the token spelling even for "compact", because their index counts tokens.
    const auto spelled = [&format](const std::string& text) {
        return text_of(format == "compact" ? inktex::compact_latex(text) : text);
    };
    // The strokes are copied into C++ values while the GIL is held, so that the block below needs
    // no Python object.
    const inktex::ink::Ink ink = ink_from_python(strokes);
    ModuleState& state = module_state();
    if (state.network == Network::kNone) load_network(py::none(), py::none(), py::none(), true);

    std::string text;
    std::vector<inktex::Alternative> alternatives;
    std::vector<inktex::SymbolReading> symbols;
    bool loaded = false;
    {
        // Declaration order matters: the lock is destroyed before `released`, so the mutex is free
        // again before this thread waits for the GIL. Scaling the strokes to records comes before
        // the lock and does not hold up other recognitions.
        const py::gil_scoped_release released;
        const std::vector<InkPoint> records = records_of(ink);
        const std::lock_guard<std::mutex> lock(state.library);
        // Read again under the lock, since another thread's load may have failed after the check
        // above. The error is raised after the block, once lock and GIL are settled.
        loaded = state.network == Network::kLoaded;
        if (loaded) {
            inktex::workers::LibraryAnswer got = inktex::workers::call_library(records);
            text = std::move(got.text);
            alternatives = std::move(got.alternatives);
            symbols = std::move(got.symbols);
        }
    }
    if (!loaded) {
        throw std::runtime_error("no network is loaded: the last inktex.load failed");
    }

    const std::string status = inktex::answer_status(text);
    // Must come before the list is shortened, so that the probability is worked out from all
    // alternatives and does not depend on nbest.
    const std::optional<double> probability = inktex::answer_probability(text, alternatives);
    // Only ever shortens: with nbest 3, five alternatives become three and two stay two. nbest is
    // at least 1 here, so the conversion to unsigned cannot wrap.
    if (alternatives.size() > static_cast<unsigned long long>(nbest)) alternatives.resize(nbest);
    // The named tuples are Python classes that kValueTypes created in the module's namespace, so
    // they are fetched from there by name.
    const py::module_ module = py::module_::import("inktex");
    const py::object alternative_type = module.attr("Alternative");
    py::tuple readings(alternatives.size());
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        readings[i] = alternative_type(spelled(alternatives[i].latex), alternatives[i].probability);
    }
    const py::object symbol_type = module.attr("Symbol");
    py::tuple read(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const inktex::SymbolReading& symbol = symbols[i];
        py::tuple candidates(symbol.candidates.size());
        for (std::size_t j = 0; j < symbol.candidates.size(); ++j) {
            candidates[j] = alternative_type(text_of(symbol.candidates[j].latex), symbol.candidates[j].probability);
        }
        py::tuple strokes_read(symbol.strokes.size());
        for (std::size_t j = 0; j < symbol.strokes.size(); ++j) strokes_read[j] = py::int_(symbol.strokes[j]);
        // Arguments are passed by position and must follow the field order of Symbol in
        // kValueTypes; the same holds for Alternative above and Answer below.
        read[i] = symbol_type(symbol.index, text_of(symbol.latex), symbol.probability, strokes_read, candidates);
    }
    // For any status but "ok" the latex field is empty, so the library's text never reaches the
    // caller as if it were LaTeX.
    return module.attr("Answer")(status, status == "ok" ? spelled(text) : text_of(""),
                                 probability ? py::object(py::float_(*probability)) : py::object(py::none()),
                                 readings, read);
}

// Copies x and y into a new array that Python owns; the reserved bytes of a record are left out.
// Stroke-end markers appear as ordinary rows (65535, 0).
py::array_t<float> records_to_python(const std::vector<InkPoint>& records) {
    py::array_t<float> a({static_cast<py::ssize_t>(records.size()), py::ssize_t{2}});
    auto w = a.mutable_unchecked<2>();
    for (std::size_t i = 0; i < records.size(); ++i) {
        w(static_cast<py::ssize_t>(i), 0) = records[i].x;
        w(static_cast<py::ssize_t>(i), 1) = records[i].y;
    }
    return a;
}

// A missing file or a folder is reported by check_file with its own exception type, and what the
// reader then refuses becomes a ValueError with the reader's message. The strokes are returned
// unscaled, so they can be given to recognize as they are.
py::tuple read_ink(const py::object& path_object) {
    const std::string path = path_argument(path_object, "path");
    check_file(path, "ink file");
    inktex::ink::Ink ink;
    try {
        ink = inktex::ink::read_ink_file(path);
    } catch (const inktex::ink::InkError& e) {
        throw py::value_error(e.what());
    }
    return py::make_tuple(inktex::ink::strokes_to_python(ink), ink.truth ? py::object(text_of(*ink.truth)) : py::object(py::none()));
}

}  // namespace

PYBIND11_MODULE(inktex, m) {
    // Comes first so that the module's path is fixed during import, before any caller can change
    // the working folder.
    find_module_file();
    m.doc() =
        "Recognises one handwritten mathematical expression from its pen strokes and returns "
        "LaTeX.\n\n"
        "    import inktex\n"
        "    answer = inktex.recognize([[(0, 0), (40, 60)], [(40, 0), (0, 60)]], nbest=3)\n"
        "    print(answer.latex, answer.probability, answer.alternatives)\n\n"
        "The shipped network is loaded on first use; inktex.load picks another. Calls from "
        "several threads take turns (the library holds one state per process); recognition "
        "releases the GIL.";
    m.attr("__version__") = INKTEX_VERSION;

    // Run with the module's own dictionary as globals, so that the classes and recognize belong to
    // "inktex" and pickle by that name. recognize looks up _recognize only when it is called, so
    // it may be defined before the binding below exists.
    py::exec(kValueTypes, m.attr("__dict__"));

    m.def("load", &load, py::arg("model") = py::none(), py::arg("dictionary") = py::none(),
          py::arg("threads") = py::none(),
          "Loads a TorchScript network and its symbol dictionary, both or neither (the shipped "
          "network: share/inktex/models of the install prefix). The network comes first here, "
          "where the library's init takes the dictionary first. Returns (model, dictionary), "
          "absolute. threads sets LibTorch's thread count (shared with a torch imported in the "
          "same process); without it the first load chooses 1 unless OMP_NUM_THREADS is set. "
          "Raises FileNotFoundError for a missing file, RuntimeError for one the library "
          "cannot load.");
    m.def("default_network", &default_network,
          "The shipped network's (model, dictionary) paths; FileNotFoundError naming the folders "
          "looked in when there is none.");
    m.def("_recognize", &recognize, py::arg("strokes"), py::arg("nbest"), py::arg("format"),
          "recognize's work; use recognize.");
    // Takes the same two steps as recognize, ink_from_python and records_of, so it raises the same
    // errors for bad strokes. It neither loads a network nor takes the library's lock.
    m.def(
        "records",
        [](py::handle strokes) {
            const inktex::ink::Ink ink = ink_from_python(strokes);
            return records_to_python(records_of(ink));
        },
        py::arg("strokes"),
        "The library records recognize hands to m_inference for strokes: (N, 2) float32, a "
        "stroke-end marker (65535, 0) after every stroke, scaled so that the typical symbol is "
        "64 units.");
    m.def("read_ink", &read_ink, py::arg("path"),
          "Reads an .inkml or .json ink file as the tool does: (strokes, truth), the strokes "
          "(N, 2) float64 arrays in the file's units, truth its LaTeX annotation or None.");
}
