#pragma once
// Error messages that are not valid UTF-8 (they quote a path made of other bytes) cannot become a
// Python exception's text as they are: the standard translation would end in a UnicodeDecodeError
// raised from inside the call instead of the error itself. This translator gives such errors the
// standard exception type, with each stray byte shown as \xNN; every other error passes on to the
// standard translation untouched.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace trelk_bindings {

inline bool isUtf8(const char* text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

inline void raiseWithReadableText(PyObject* type, const char* text) {
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
    if (message == nullptr) return;  // the decoder's own error is set instead
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

inline void registerReadableErrorText() {
    pybind11::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const pybind11::error_already_set&) {
            throw;
        } catch (const pybind11::builtin_exception&) {
            throw;
        } catch (const std::exception& e) {
            if (isUtf8(e.what())) throw;
            // Same mapping as the standard translation, most derived first.
            try {
                throw;
            } catch (const std::bad_alloc& specific) {
                raiseWithReadableText(PyExc_MemoryError, specific.what());
            } catch (const std::out_of_range& specific) {
                raiseWithReadableText(PyExc_IndexError, specific.what());
            } catch (const std::overflow_error& specific) {
                raiseWithReadableText(PyExc_OverflowError, specific.what());
            } catch (const std::invalid_argument& specific) {
                raiseWithReadableText(PyExc_ValueError, specific.what());
            } catch (const std::length_error& specific) {
                raiseWithReadableText(PyExc_ValueError, specific.what());
            } catch (const std::domain_error& specific) {
                raiseWithReadableText(PyExc_ValueError, specific.what());
            } catch (const std::range_error& specific) {
                raiseWithReadableText(PyExc_ValueError, specific.what());
            } catch (const std::exception& other) {
                raiseWithReadableText(PyExc_RuntimeError, other.what());
            }
        }
    });
}

}  // namespace trelk_bindings
