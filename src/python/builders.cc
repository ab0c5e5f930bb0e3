/*
 * Keeps the binding layer's state that lives for the process: persisted C strings for method names
 * and docs, parsed signatures checked against a callable's Arg names, and two caches of built heap
 * types, one by class name and one by the C++ value type their objects hold. build_type turns a
 * ClassSpec into a type through PyType_FromSpec and fills both caches under types_mutex.
 * built_type_of and require_instance read the value-type cache to recognise objects of the
 * module's classes. add_to_module puts a built value into a module and records its name in
 * __all__.
 */
#include "python/builders.h"

#include <deque>
#include <map>
#include <mutex>
#include <typeindex>

#include "core/errors.h"

namespace tarvex::py {

namespace detail {

// "tarvex_decoder_v3.Foo" gives "Foo"; a name without a dot is returned whole.
std::string_view short_type_name(PyTypeObject* type) {
    const std::string_view full = type->tp_name;
    const std::size_t dot = full.rfind('.');
    return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

// The strings sit in a heap deque that is never freed; adding at the end does not move existing
// elements, so each returned pointer stays valid for the process.
const char* persist(std::string_view text) {
    static std::mutex mutex;
    static auto* texts = new std::deque<std::string>();  // lives as long as the type objects
    std::lock_guard<std::mutex> lock(mutex);
    texts->emplace_back(text);
    return texts->back().c_str();
}

// The "sig\n--\n\n" header is the form CPython reads as __text_signature__; with an empty
// signature only the doc is kept.
const char* make_doc(std::string_view text_signature, std::string_view doc) {
    std::string text;
    if (!text_signature.empty()) {
        text.append(text_signature);
        text.append("\n--\n\n");
    }
    text.append(doc);
    return persist(text);
}

// An empty slot name means not yet bound; binding again with the same name and parameters just
// replaces the slot with an equal parse.
void bind_signature(Signature& slot, const char* text_signature) {
    Signature parsed = Signature::parse(text_signature);
    if (!slot.name.empty() && (slot.name != parsed.name || slot.params != parsed.params)) {
        throw InternalError(std::string("one implementation declared under two signatures: ") + text_signature);
    }
    slot = std::move(parsed);
}

// Names are compared by position and their count must match, so reordered Args fail as surely as
// misspelt ones.
void check_param_names(const Signature& sig, std::string_view text, const std::vector<std::string_view>& names,
                       const std::vector<bool>& may_be_absent) {
    bool same = names.size() == sig.params.size();
    for (std::size_t i = 0; same && i < names.size(); ++i) same = names[i] == sig.params[i];
    if (!same) {
        std::string read;
        for (std::string_view n : names) read += (read.empty() ? "" : ", ") + std::string(n);
        throw InternalError("the arguments read (" + read + ") do not match the signature " + std::string(text));
    }
    // Indices from sig.required on are the parameters that have defaults.
    for (std::size_t i = sig.required; i < names.size(); ++i) {
        if (!may_be_absent[i]) {
            throw InternalError("parameter '" + std::string(names[i]) + "' of " + std::string(text) +
                                " has a default but its type cannot stand for a left-out argument");
        }
    }
}

// Names are checked before the lookup; an entry with the same class name goes through
// bind_signature, so a different signature for one class throws, while a new class name appends
// its own entry.
void ConstructorSignatures::bind(const char* text, const std::vector<std::string_view>& names,
                                 const std::vector<bool>& may_be_absent) {
    Signature parsed = Signature::parse(text);
    check_param_names(parsed, text, names, may_be_absent);
    for (Signature& s : by_class) {
        if (s.name == parsed.name) {
            bind_signature(s, text);
            return;
        }
    }
    by_class.push_back(std::move(parsed));
}

const Signature& ConstructorSignatures::of(PyTypeObject* type) const {
    // tp_name is "tarvex_decoder_v3.<Class>"; the signature's name is the class name.
    std::string_view name = type->tp_name;
    // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.rfind('.') + 1);
    for (const Signature& s : by_class)
        if (s.name == name) return s;
    throw InternalError("no constructor signature bound for class " + std::string(name));
}

}  // namespace detail

namespace {

// One mutex guards both type caches; build_type and built_type_of lock it.
std::mutex& types_mutex() {
    static std::mutex mutex;
    return mutex;
}
/// The built types by the value type their objects hold.
std::map<std::type_index, PyTypeObject*>& types_by_value() {
    // The map takes no lock of its own: every caller holds types_mutex.
    static auto* types = new std::map<std::type_index, PyTypeObject*>();
    return *types;
}

}  // namespace

// Where two specs share a value type, emplace in build_type keeps the first, so this returns the
// first one built.
PyTypeObject* built_type_of(const std::type_info& value_type) {
    std::lock_guard<std::mutex> lock(types_mutex());
    auto it = types_by_value().find(std::type_index(value_type));
    return it == types_by_value().end() ? nullptr : it->second;
}

namespace detail {

// Throws InternalError when no class was built for value_type; otherwise argument_type_error
// reports an obj that is neither of that type nor a subclass, naming the class by its short name.
PyTypeObject* require_instance(PyObject* obj, const char* name, const std::type_info& value_type) {
    PyTypeObject* type = built_type_of(value_type);
    if (type == nullptr) throw InternalError(std::string("no class built for ") + value_type.name());
    if (!PyObject_TypeCheck(obj, type)) {
        std::string_view cls = type->tp_name;
        cls = cls.substr(cls.rfind('.') + 1);
        argument_type_error(name, "expected a " + std::string(cls) + ", got '" + type_name(obj) + "'");
    }
    return type;
}

}  // namespace detail

// A later call with the same name returns the cached type with a new reference and ignores the
// rest of spec.
PyTypeObject* build_type(ClassSpec& spec) {
    static auto* built = new std::map<std::string, PyTypeObject*>();
    std::lock_guard<std::mutex> lock(types_mutex());
    auto it = built->find(spec.name);
    if (it != built->end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    // PyType_FromSpec reads both tables up to an all-null entry, so one is appended; on failure
    // both are popped so the spec is as it was.
    spec.methods.push_back({nullptr, nullptr, 0, nullptr});
    spec.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    // The type keeps pointing at this name, so it is stored in a deque that is never freed.
    static auto* names = new std::deque<std::string>();
    names->push_back(std::string("tarvex_decoder_v3.") + spec.name);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
        {Py_tp_doc, const_cast<char*>(detail::make_doc(spec.text_signature, spec.doc))},
        {Py_tp_methods, spec.methods.data()},
        {Py_tp_getset, spec.getters.data()},
        {0, nullptr},
    };
    PyType_Spec type_spec = {names->back().c_str(), static_cast<int>(spec.basicsize), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
        spec.methods.pop_back();
        spec.getters.pop_back();
        return nullptr;
    }
    // The reference from PyType_FromSpec goes to the caller; this extra one keeps the cached type
    // alive after the caller drops theirs.
    Py_INCREF(type);  // one reference kept by the cache for the process
    (*built)[spec.name] = reinterpret_cast<PyTypeObject*>(type);
    if (spec.value_type != nullptr) {
        types_by_value().emplace(std::type_index(*spec.value_type), reinterpret_cast<PyTypeObject*>(type));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// Consumes value on every path: PyModule_Add takes it on success, and each failure releases it
// here; a null value returns -1 at once, so a failed creation can be passed straight in.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    PyObject* dict = PyModule_GetDict(module);
    // A borrowed reference; on first use __all__ is created as an empty list.
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (all == nullptr) {
        PyObject* fresh = PyList_New(0);
        if (fresh == nullptr || PyDict_SetItemString(dict, "__all__", fresh) < 0) {
            Py_XDECREF(fresh);
            Py_DECREF(value);
            return -1;
        }
        all = fresh;
        // all stays valid as a borrowed pointer because the module's dict holds the list.
        Py_DECREF(fresh);  // the dict holds it
    }
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr || PyList_Append(all, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(value);
        return -1;
    }
    Py_DECREF(text);
    return PyModule_Add(module, name, value);  // steals `value`
}

}  // namespace tarvex::py
