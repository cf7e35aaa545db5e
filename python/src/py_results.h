// Building Python results item by item: a dict entry or list entry that cannot be made is left out
// (its error cleared) and the rest is still built. Interpreter lock held.
#pragma once

#include <Python.h>

#include <vector>

#include "ref.h"

namespace vessik::py {

// Sets one dict item; a failure leaves the item out and raises nothing.
inline void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

// A new list of one new dict per record, filled by fill(dict, record), in record order.
template <class Record, class Fill>
PyObject* dict_list(const std::vector<Record>& records, Fill fill) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Record& r : records) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
      PyErr_Clear();
      continue;
    }
    fill(dict.get(), r);
    if (PyList_Append(list.get(), dict.get()) < 0) PyErr_Clear();
  }
  return list.release();
}

}  // namespace vessik::py
