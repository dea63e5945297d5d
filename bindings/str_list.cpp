#include "str_list.h"

#include <cstdint>
#include <cstring>

#include "py_ref.h"
#include "support/worker_pool.h"

namespace vornik::bindings {
namespace {

namespace pool = pre_processor::pool;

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
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        shape.length += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    Py_UCS4 c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      len = 3;
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) shape.valid = false;
    } else if (b >= 0xF0 && b <= 0xF4 && i + 3 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
               (p[i + 3] & 0xC0) == 0x80) {
      c = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) shape.valid = false;
    } else {
      shape.valid = false;
      return shape;
    }
    if (!shape.valid) return shape;
    if (c > shape.max_char) shape.max_char = c;
    ++shape.length;
    i += len;
  }
  return shape;
}

// Decodes valid UTF-8 `s` into the buffer of `str`, made by PyUnicode_New with
// the measured length and largest code point.
template <class Unit>
void decode_into(Unit* out, const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        for (int k = 0; k < 8; ++k) out[k] = static_cast<Unit>(p[i + k]);
        out += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      *out++ = static_cast<Unit>(b);
      ++i;
    } else if (b < 0xE0) {
      *out++ = static_cast<Unit>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if (b < 0xF0) {
      *out++ = static_cast<Unit>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      i += 3;
    } else {
      *out++ = static_cast<Unit>(((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                 (p[i + 3] & 0x3F));
      i += 4;
    }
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
