#pragma once
// A file-system path as Python hands it to us and as we hand it back, with the bytes kept exactly.
//
// Python's own convention applies (os.fsencode, os.fsdecode): a str is encoded with the file-system
// encoding and its surrogateescape handler, so a name that is not valid text (read from
// os.listdir, say) still names the same file; bytes and bytearray are taken as they are. A path
// comes back to Python decoded the same way, so it round-trips. Signatures show it as "str".
#include <pybind11/pybind11.h>

#include <string>

namespace trelk_bindings {

struct FsPath {
    std::string bytes;
    bool none = false;  // a missing path, shown to Python as None

    static FsPath orNone(const char* text) { return text ? FsPath{text, false} : FsPath{{}, true}; }
};

// The path as one line of text for a message: quoted, with NUL and other control bytes escaped.
inline std::string quotedForMessage(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string text = "'";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        } else {
            text += ch;
        }
    }
    return text + "'";
}

}  // namespace trelk_bindings

namespace pybind11::detail {

template <>
struct type_caster<trelk_bindings::FsPath> {
    PYBIND11_TYPE_CASTER(trelk_bindings::FsPath, const_name("str"));

    bool load(handle src, bool) {
        PyObject* obj = src.ptr();
        if (PyUnicode_Check(obj)) {
            auto encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(obj));
            if (!encoded) {
                // Text that no file name can hold (a lone surrogate that no byte stands for).
                error_already_set cause;
                throw value_error("the path " + std::string(pybind11::repr(src)) +
                                  " cannot be a file name: " + std::string(pybind11::str(cause.value())));
            }
            value.bytes.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
            return true;
        }
        if (PyBytes_Check(obj)) {
            value.bytes.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            value.bytes.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
            return true;
        }
        return false;
    }

    static handle cast(const trelk_bindings::FsPath& path, return_value_policy, handle) {
        if (path.none) return none().release();
        PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(), static_cast<Py_ssize_t>(path.bytes.size()));
        if (text == nullptr) throw error_already_set();
        return text;
    }
};

}  // namespace pybind11::detail
