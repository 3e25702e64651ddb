#pragma once

// The value codec: Python objects to engine byte buffers and back.
//
// Every value that crosses between Python and the engine (a run's input, each task's input and
// output, a signal payload, the final output) is the UTF-8 JSON text that the interpreter's own
// `json` module writes (`json.dumps` with its defaults) and reads (`json.loads`). Two rules go
// beyond plain JSON when decoding:
//   * an empty buffer decodes to None (a signal wait whose timeout passed yields an empty
//     payload, and a workflow may complete with an empty output); so does an empty branch output
//     inside joined fork results;
//   * a buffer shaped like joined fork results, [["a",[49]],["b","{}"]], decodes to a dictionary
//     from each branch id to the decoded value of that branch's bytes, whoever produced it, when
//     every branch's bytes are JSON text (or empty); otherwise, as [["a","b"]], it is no join
//     input and decodes as json.loads reads it.
//
// Both functions require the interpreter lock, run on the calling thread and report failure as a
// Python exception value, leaving no exception set on the thread.

#include <Python.h>

#include <expected>

#include "korvel/core/branch_results.hpp"
#include "korvel/core/bytes.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace korvel_py {

// json.dumps(object) as UTF-8 bytes. Whatever the import or dumps raises comes back unchanged;
// a dumps result that is not a str gives TypeError.
std::expected<korvel_core::Bytes, python::PyErrValue> encode_pyobject(PyObject* object);

// The Python value of `buffer` (a new reference). Bytes that are not UTF-8 give ValueError
// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from index
// {}"; whatever json.loads raises comes back unchanged (for a buffer of the join input's shape,
// what it raises for a branch's bytes when that is no ValueError).
std::expected<python::Ref, python::PyErrValue> decode_to_pyobject(const korvel_core::Bytes& buffer);

// The dictionary of joined branch results: branch id -> json.loads of its bytes, in order; a
// repeated id keeps its first position and its last value.
std::expected<python::Ref, python::PyErrValue> decode_branch_results_to_pydict(
    const korvel_core::NamedBranchResults& results);

}  // namespace korvel_py
