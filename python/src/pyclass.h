// What the five classes share: their instance layout (the object header, then C++ content that
// never changes after construction), allocation and release, the refused constructor, and the
// making of a type object from its type description. Classes derive from object, cannot be subclassed, have
// no __dict__ and no weak references, and carry the module name "vessik" (what help() and their
// repr show) while the interpreter's texts name them by their bare name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "handles.h"
#include "ref.h"

namespace vessik::py {

// Every instance records the runtime generation it was made under: after a fork the child's
// copies of the parent's objects hold core objects whose tasks would wait on the parent's threads.
struct InstanceHead {
  PyObject_HEAD uint64_t generation;
};

template <class Content>
struct Instance : InstanceHead {
  Content content;
};

uint64_t current_generation();

// A new instance of `type` holding `content`; null with a Python error set.
template <class Content>
PyObject* new_instance(PyObject* type, Content content) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* instance = reinterpret_cast<Instance<Content>*>(obj);
  instance->generation = current_generation();
  new (&instance->content) Content(std::move(content));
  return obj;
}

// False with RuntimeError set when `obj` (an instance of one of the classes) was made in the
// parent of this forked process.
bool made_in_this_process(PyObject* obj, const char* type_name);

template <class Content>
Content& content_of(PyObject* obj) {
  return reinterpret_cast<Instance<Content>*>(obj)->content;
}

// The content is released with the interpreter lock let go: dropping the last handle to a core
// object may wait for its tasks, and those may need the interpreter lock.
// An instance inherited from the parent of a forked process leaks its content: releasing a core
// object waits for tasks that only the parent's threads could finish.
template <class Content>
void release_instance(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (reinterpret_cast<InstanceHead*>(obj)->generation != current_generation()) {
    new Content(std::move(content_of<Content>(obj)));
    content_of<Content>(obj).~Content();
  } else {
    Content content = std::move(content_of<Content>(obj));
    content_of<Content>(obj).~Content();
    Py_BEGIN_ALLOW_THREADS;
    { Content dropped = std::move(content); }
    Py_END_ALLOW_THREADS;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(obj);
  Py_DECREF(tp);
}

// `__new__` of the classes that Python cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Makes a class from its type description; null with a Python error set.
PyObject* make_class(PyType_Spec* type_desc);

// What sets one class apart from the others; its size and release come from its content type.
struct ClassParts {
  const char* name;
  const char* doc;
  newfunc construct = &no_constructor;
  reprfunc repr = nullptr;  // null: the interpreter's default
  PyMethodDef* methods = nullptr;
};

// Makes the class whose instances hold a `Content`; null with a Python error set.
template <class Content>
PyObject* make_content_class(const ClassParts& parts) {
  PyType_Slot slots[6];
  size_t n = 0;
  slots[n++] = {Py_tp_doc, const_cast<char*>(parts.doc)};
  slots[n++] = {Py_tp_new, reinterpret_cast<void*>(parts.construct)};
  if (parts.repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(parts.repr)};
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&release_instance<Content>)};
  if (parts.methods) slots[n++] = {Py_tp_methods, parts.methods};
  slots[n] = {0, nullptr};
  PyType_Spec type_desc = {parts.name, sizeof(Instance<Content>), 0, Py_TPFLAGS_DEFAULT, slots};
  return make_class(&type_desc);
}

// The process-wide type objects, made on first use (interpreter lock held) and never released.
PyObject* database_class();
// The receiver test of the Database methods: the core database of `self`, or null with TypeError
// set when `self` is not a Database.
const std::shared_ptr<Vessik>* database_receiver(PyObject* self);
PyObject* identity_manager_class();
PyObject* workspace_class();
PyObject* cluster_config_class();
PyObject* cluster_node_class();

}  // namespace vessik::py
