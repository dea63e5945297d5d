#include "arguments.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "errors.h"
#include "py_ref.h"

namespace vornik::bindings {
namespace {


PyObject* raise_type_error(const std::string& message) {
  return raise_message(PyExc_TypeError, message);
}

bool store_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (PyUnicode_Check(key)) {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      const char* name = spec.names[i];
      if (PyUnicode_EqualToUTF8AndSize(key, name, static_cast<Py_ssize_t>(std::char_traits<char>::length(name)))) {
        if (out[i] != nullptr) {
          raise_type_error(spec.full_name() + " got multiple values for argument '" + name + "'");
          return false;
        }
        out[i] = value;
        return true;
      }
    }
  }
  std::string shown;
  PyRef text(PyObject_Str(key));
  Py_ssize_t len = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
  } else {
    shown.assign(utf8, static_cast<std::size_t>(len));
  }
  raise_type_error(spec.full_name() + " got an unexpected keyword argument '" + shown + "'");
  return false;
}

bool check_positional_count(const ArgSpec& spec, Py_ssize_t nargs) {
  const std::size_t n = spec.names.size();
  if (static_cast<std::size_t>(nargs) <= n) return true;
  std::string message = spec.full_name() + " takes ";
  if (spec.required == n) {
    message += std::to_string(n);
  } else {
    message += "from " + std::to_string(spec.required) + " to " + std::to_string(n);
  }
  message += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
             " given";
  raise_type_error(message);
  return false;
}

bool check_required(const ArgSpec& spec, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required; ++i)
    if (out[i] == nullptr) missing.push_back(spec.names[i]);
  if (missing.empty()) return true;
  std::string message = spec.full_name() + " missing " + std::to_string(missing.size()) +
                        " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                        ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() > 2) message += ",";
      message += (i + 1 == missing.size()) ? " and " : " ";
    }
    message += "'";
    message += missing[i];
    message += "'";
  }
  raise_type_error(message);
  return false;
}

// The Sequence ABC of collections.abc, looked up on first need and kept for
// the life of the process. No lock is held around the import: it runs Python
// code that can let other threads in, and one of them waiting on a lock while
// holding the interpreter would deadlock. Threads racing on first use may each
// look it up; the first one stored is kept.
PyObject* sequence_abc() {
  static std::atomic<PyObject*> cached{nullptr};
  if (PyObject* abc = cached.load(std::memory_order_acquire)) return abc;
  PyRef module(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyRef abc(PyObject_GetAttrString(module.get(), "Sequence"));
  if (!abc) return nullptr;
  PyObject* stored = nullptr;
  if (cached.compare_exchange_strong(stored, abc.get(), std::memory_order_acq_rel)) return abc.release();
  return stored;
}

// Room reserved up front, per call, for items of sequences whose length is only
// a claim: a list's or tuple's length is backed by the items it already holds,
// but any other sequence's __len__ may claim 2**62 and yield three items (and
// a list may hold 100,000 references to one such sequence). Past this budget,
// room grows as items arrive.
constexpr Py_ssize_t kUnbackedReserve = Py_ssize_t{1} << 20;

// Steps shared by every sequence argument: refuse str, require a sequence,
// report how many items to make room for (0 when the length is unknown),
// drawing on `budget` for lengths that no held items back.
bool check_sequence(PyObject* object, Py_ssize_t& hint, Py_ssize_t& budget) {
  if (PyUnicode_Check(object)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) {
    PyObject* abc = sequence_abc();
    if (abc == nullptr) return false;
    int is = PyObject_IsInstance(object, abc);
    if (is < 0) return false;
    if (is == 0) {
      raise_cast_error(object, "Sequence");
      return false;
    }
  }
  hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
    hint = std::min(hint, budget);
    budget -= hint;
  }
  return true;
}

template <class Vec>
void reserve_hint(Vec& out, Py_ssize_t hint) {
  try {
    out.reserve(out.size() + static_cast<std::size_t>(hint));
  } catch (const std::exception&) {
    // Room is only an optimisation; items are appended as they come.
  }
}

#ifdef Py_GIL_DISABLED
// The items of an exact list as it stands at one moment, each held strongly.
// Without the interpreter lock another thread may append, pop, clear or
// replace items at any time, and a borrowed item pointer may be freed between
// reading it and taking a reference. The list's own lock (its critical
// section, which every list mutation takes) is held while the item pointers
// are copied and referenced, so the copy is one state of the list, and the
// items stay alive while they are converted whatever happens to the list. The
// room is reserved before the lock is taken, so nothing inside it can throw.
void snapshot_list(PyObject* list, std::vector<PyRef>& items) {
  items.clear();
  for (;;) {
    items.reserve(static_cast<std::size_t>(PyList_Size(list)));  // may throw, holding nothing
    bool done = false;
    Py_BEGIN_CRITICAL_SECTION(list);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    if (static_cast<std::size_t>(size) <= items.capacity()) {
      for (Py_ssize_t i = 0; i < size; ++i) items.emplace_back(Py_NewRef(PyList_GET_ITEM(list, i)));
      done = true;
    }
    Py_END_CRITICAL_SECTION();
    if (done) return;  // else the list grew meanwhile: reserve again
  }
}
#endif

// Calls f(item) for each item in order; f returns false with an error set.
// f receives a borrowed reference that stays valid for its call.
template <class F>
bool for_each_item(PyObject* object, F&& f) {
#ifdef Py_GIL_DISABLED
  // Free-threaded: a list is read from a snapshot (strong references, taken
  // under the list's lock); a tuple's items cannot change and live as long as
  // the tuple, which the caller holds.
  if (PyList_CheckExact(object)) {
    std::vector<PyRef> items;
    snapshot_list(object, items);
    for (const PyRef& item : items)
      if (!f(item.get())) return false;
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i)
      if (!f(PyTuple_GET_ITEM(object, i))) return false;
    return true;
  }
#else
  // With the interpreter lock: read in place, re-reading the size, since f
  // may run Python code (__index__) that shrinks a list; each item is held
  // strongly while f runs, since that code may also drop it from the list.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    const bool is_list = PyList_CheckExact(object);
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t size = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
      if (i >= size) return true;
      PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
      if (!f(item.get())) return false;
    }
  }
#endif
  // Any other sequence through its iterator: each item arrives as a new
  // reference (list subclasses too: the list iterator takes its own
  // references, also in a free-threaded build).
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (!f(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Converts a compact exact int item without running Python code; false if
// the item is anything else (left to the general conversion).
inline bool read_compact_int(PyObject* item, Py_ssize_t& value) {
  if (!PyLong_CheckExact(item) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) return false;
  value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
  return true;
}

bool extract_token_ids_unwrapped(PyObject* object, std::vector<std::uint32_t>& out, Py_ssize_t& budget) {
  Py_ssize_t hint = 0;
  if (!check_sequence(object, hint, budget)) return false;
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
  }
  reserve_hint(out, hint);
  auto convert = [&](PyObject* item) {
    long long value = PyLong_AsLongLong(item);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > 0xFFFFFFFFLL) {
      raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<std::uint32_t>(value));
    return true;
  };
#ifdef Py_GIL_DISABLED
  if (PyList_CheckExact(object)) {
    // Token lists are long and hold small exact ints, which convert without
    // running Python code: under the list's lock (see snapshot_list) they are
    // read in place, with no reference taken, so the IDs are one state of the
    // list. An item of any other kind ends the fast read; the list is then
    // converted from a snapshot, since converting it may run Python code.
    const std::size_t start = out.size();
    for (;;) {
      out.reserve(start + static_cast<std::size_t>(PyList_Size(object)));  // may throw, holding nothing
      enum { kDone, kGrew, kSlow, kNegative } outcome = kDone;
      Py_BEGIN_CRITICAL_SECTION(object);
      const Py_ssize_t size = PyList_GET_SIZE(object);
      if (start + static_cast<std::size_t>(size) > out.capacity()) {
        outcome = kGrew;
      } else {
        for (Py_ssize_t i = 0; i < size; ++i) {
          Py_ssize_t value = 0;
          if (!read_compact_int(PyList_GET_ITEM(object, i), value)) {
            outcome = kSlow;
            break;
          }
          if (value < 0) {  // compact ints are below 2^30 in magnitude: only the sign can be out of range
            outcome = kNegative;
            break;
          }
          out.push_back(static_cast<std::uint32_t>(value));  // within capacity: cannot throw
        }
      }
      Py_END_CRITICAL_SECTION();
      if (outcome == kDone) return true;
      if (outcome == kNegative) {
        raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out.resize(start);
      if (outcome == kSlow) return for_each_item(object, convert);
    }
  }
#endif
  if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return for_each_item(object, convert);

  // Token lists are long and hold small exact ints, which convert without
  // running Python code: read those in place, without reference counting
  // (with the interpreter lock, or a tuple, whose items cannot change).
  const bool is_list = PyList_CheckExact(object);
  for (Py_ssize_t i = 0;; ++i) {
    // Re-read the size: converting another item may run Python code (__index__).
    const Py_ssize_t size = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
    if (i >= size) return true;
    PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    Py_ssize_t value = 0;
    if (read_compact_int(item, value)) {
      if (value < 0) {  // compact ints are below 2^30 in magnitude, so only the sign can be out of range
        raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out.push_back(static_cast<std::uint32_t>(value));
      continue;
    }
    PyRef held = PyRef::borrow(item);
    if (!convert(held.get())) return false;
  }
}

}  // namespace

std::string ArgSpec::full_name() const {
  std::string name;
  if (class_name != nullptr) {
    name += class_name;
    name += '.';
  }
  name += function_name;
  name += "()";
  return name;
}

bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  nargs = PyVectorcall_NARGS(nargs);
  std::fill(out.begin(), out.end(), nullptr);
  if (!check_positional_count(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!store_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_required(spec, out);
}

bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional_count(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    // The keyword values are borrowed from `kwargs`, which the interpreter
    // builds afresh for each call (cls(**d) copies d), so no other thread can
    // reach it. Iterating holds the dict's lock all the same (PyDict_Next is
    // not safe against a concurrent writer in a free-threaded build).
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    try {  // nothing may unwind past the end of the critical section
      while (ok && PyDict_Next(kwargs, &pos, &key, &value)) ok = store_keyword(spec, key, value, out);
    } catch (const std::exception&) {  // bad_alloc building a message
      PyErr_NoMemory();
      ok = false;
    }
    Py_END_CRITICAL_SECTION();
    if (!ok) return false;
  }
  return check_required(spec, out);
}

namespace {

// Calls on_text(item, utf8 view) for each str of a text-list argument.
template <class F>
bool extract_texts(PyObject* object, std::string_view name, F&& on_text, auto&& reserve) {
  Py_ssize_t hint = 0;
  Py_ssize_t budget = kUnbackedReserve;
  bool ok = check_sequence(object, hint, budget);
  if (ok) {
    reserve(hint);
    ok = for_each_item(object, [&](PyObject* item) {
      if (!PyUnicode_Check(item)) {
        raise_cast_error(item, "str");
        return false;
      }
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
      if (utf8 == nullptr) return false;
      on_text(item, std::string_view(utf8, static_cast<std::size_t>(len)));
      return true;
    });
  }
  if (!ok) wrap_argument_error(name);
  return ok;
}

}  // namespace

bool extract_text_list(PyObject* object, std::string_view name, std::vector<std::string>& out) {
  return extract_texts(
      object, name, [&](PyObject*, std::string_view text) { out.emplace_back(text); },
      [&](Py_ssize_t hint) { reserve_hint(out, hint); });
}

bool extract_text_views(PyObject* object, std::string_view name, TextViews& out) {
  return extract_texts(
      object, name,
      [&](PyObject* item, std::string_view text) {
        out.owners.push_back(PyRef::borrow(item));
        out.views.push_back(text);
      },
      [&](Py_ssize_t hint) {
        reserve_hint(out.owners, hint);
        reserve_hint(out.views, hint);
      });
}

bool extract_token_ids(PyObject* object, std::vector<std::uint32_t>& out) {
  Py_ssize_t budget = kUnbackedReserve;
  return extract_token_ids_unwrapped(object, out, budget);
}

bool extract_token_sequences(PyObject* object, std::vector<std::vector<std::uint32_t>>& out) {
  Py_ssize_t hint = 0;
  Py_ssize_t budget = kUnbackedReserve;  // shared by the outer and every inner sequence
  bool ok = check_sequence(object, hint, budget);
  if (ok) {
    reserve_hint(out, hint);
    ok = for_each_item(object, [&](PyObject* item) {
      std::vector<std::uint32_t> ids;
      if (!extract_token_ids_unwrapped(item, ids, budget)) return false;
      out.push_back(std::move(ids));
      return true;
    });
  }
  if (!ok) wrap_argument_error("token_sequences");
  return ok;
}

bool extract_str_view(PyObject* object, std::string_view name, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise_cast_error(object, "str");
    wrap_argument_error(name);
    return false;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  if (utf8 == nullptr) {
    wrap_argument_error(name);
    return false;
  }
  out = std::string_view(utf8, static_cast<std::size_t>(length));
  return true;
}

bool extract_bytes_view(PyObject* object, std::string_view name, std::string_view& out) {
  if (!PyBytes_Check(object)) {
    raise_cast_error(object, "bytes");
    wrap_argument_error(name);
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  return true;
}

bool extract_u64(PyObject* object, std::string_view name, std::uint64_t& out) {
  PyRef index;
  PyObject* as_int = object;
  if (!PyLong_Check(object)) {
    index = PyRef(PyNumber_Index(object));
    as_int = index.get();
  }
  if (as_int != nullptr) {
    unsigned long long value = PyLong_AsUnsignedLongLong(as_int);
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = value;
      return true;
    }
  }
  wrap_argument_error(name);
  return false;
}

}  // namespace vornik::bindings
