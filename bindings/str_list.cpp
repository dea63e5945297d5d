#include "str_list.h"

#include <cstring>

#include "py_ref.h"
#include "support/utf8.h"
#include "support/worker_pool.h"

namespace vornik::bindings {
namespace {

namespace pool = pre_processor::pool;
namespace utf8 = pre_processor::utf8;

// Below this many bytes in total the pool costs more than it saves.
constexpr std::size_t kParallelBytes = 1 << 16;

struct Shape {
  Py_ssize_t length = 0;  // code points
  Py_UCS4 max_char = 0;
  bool valid = true;
};

Shape measure(const std::string& s) {
  Shape shape;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    // ASCII leaves max_char alone: any value below 0x80 makes the same str kind.
    const std::size_t ascii_end = utf8::skip_ascii(p, n, i);
    shape.length += static_cast<Py_ssize_t>(ascii_end - i);
    if (ascii_end == n) return shape;
    const utf8::Decoded d = utf8::decode(p + ascii_end, n - ascii_end);
    if (d.code_point == utf8::kInvalidCodePoint) {
      shape.valid = false;
      return shape;
    }
    if (d.code_point > shape.max_char) shape.max_char = d.code_point;
    ++shape.length;
    i = ascii_end + d.length;
  }
}

// Decodes valid UTF-8 `s` into the buffer of `str`, made by PyUnicode_New with
// the measured length and largest code point.
template <class Unit>
void decode_into(Unit* out, const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = p[i];
    if (b < 0x80) {
      const std::size_t ascii_end = utf8::skip_ascii(p, n, i + 1);
      *out++ = static_cast<Unit>(b);
      for (++i; i < ascii_end; ++i) *out++ = static_cast<Unit>(p[i]);
      continue;
    }
    const utf8::Decoded d = utf8::decode_well_formed(p + i);
    *out++ = static_cast<Unit>(d.code_point);
    i += d.length;
  }
}

void fill(PyObject* str, const std::string& s, const Shape& shape) {
  void* data = PyUnicode_DATA(str);
  if (shape.max_char < 0x80) {
    std::memcpy(data, s.data(), s.size());
    return;
  }
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      decode_into(static_cast<Py_UCS1*>(data), s);
      break;
    case PyUnicode_2BYTE_KIND:
      decode_into(static_cast<Py_UCS2*>(data), s);
      break;
    default:
      decode_into(static_cast<Py_UCS4*>(data), s);
      break;
  }
}

PyObject* build_serially(const std::vector<std::string>& texts) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* build_str_list(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& s : texts) bytes += s.size();
  if (bytes < kParallelBytes || texts.size() < 2) return build_serially(texts);

  std::vector<Shape> shapes(texts.size());
  {
    ReleaseGil unlocked;
    pool::parallel_for(texts.size(), [&](std::size_t i) { shapes[i] = measure(texts[i]); });
  }
  for (const Shape& shape : shapes)
    if (!shape.valid) return build_serially(texts);  // raises the interpreter's decoding error

  // The strings are filled without the lock, so nothing else may reach them
  // until they are complete: they stay out of any list (str objects are not
  // tracked by the collector, so gc.get_objects() cannot see them either), and
  // the list is made only once every item is whole.
  std::vector<PyRef> items(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    items[i] = PyRef(PyUnicode_New(shapes[i].length, shapes[i].max_char));
    if (!items[i]) return nullptr;
  }
  {
    ReleaseGil unlocked;
    pool::parallel_for(texts.size(), [&](std::size_t i) { fill(items[i].get(), texts[i], shapes[i]); });
  }
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list.release();
}

}  // namespace vornik::bindings
