// Builders of the extension's callables: methods, module functions, read-only properties,
// constructors and class type objects, each from a text signature and a C++ function whose
// parameters after the object are named Arg<...> values.
//
//   PyObject* decode(const Graph& g, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome);
//   method<&decode>("decode($self, syndrome)")        // const value: shared access
//   void set_weights(Graph& g, Arg<"w", std::vector<double>> w);
//   method<&set_weights>("set_weights($self, w)")     // mutable value: exclusive access
//
// Binding checks that the Arg names equal the signature's parameters, in order, and that
// every parameter with a default has a type that can stand for a left-out argument. A call
// matches its arguments, takes access to the object, converts the arguments in signature
// order and only then runs the body. A body returns PyObject* (a new reference), Ref, or
// void for None.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/access.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/ref.h"

namespace tarvex::py {

/// What an object tells of its size in the MemoryError of one of its methods, after the sizes
/// of the call's arguments. A class whose methods decode what the object holds rather than
/// what they are given specialises it beside its glue, before its method table:
///
///     template <> struct SizeInErrors<MyDecoder> {
///         static void write(const MyDecoder& d, FixedText& out);   // "5000 rounds held"
///     };
///
/// `write` runs while the call holds the object; it must neither allocate nor run Python code.
template <class T>
struct SizeInErrors {};

namespace detail {

template <class T>
struct IsArg : std::false_type {};
template <ParamName N, class T>
struct IsArg<Arg<N, T>> : std::true_type {};

/// The class name of an object for messages: its type's name without the module's.
std::string_view short_type_name(PyTypeObject* type);

/// What a call hands to the text of its MemoryError: its arguments and, for a method, the
/// object's value (read while the call still holds it).
template <class Value>
struct CallSizes {
    const Signature& sig;
    const CallArgs& args;
    const Value* value = nullptr;

    static void write(const void* context, FixedText& out) {
        const auto& call = *static_cast<const CallSizes*>(context);
        write_argument_sizes(call.sig, call.args, out);
        if constexpr (requires(FixedText & t) { SizeInErrors<Value>::write(*call.value, t); }) {
            if (call.value == nullptr) return;
            FixedText own;
            SizeInErrors<Value>::write(*call.value, own);
            if (!own.empty()) out << (out.empty() ? "" : "; ") << own.view();
        }
    }
    CallSite site(std::string_view owner, std::string_view name) const { return {owner, name, &write, this}; }
};

/// Checks a callable's Arg names against its parsed signature; throws InternalError on a
/// mismatch, so that a module whose glue drifted from its signatures fails to import.
void check_param_names(const Signature& sig, std::string_view text, const std::vector<std::string_view>& names,
                       const std::vector<bool>& may_be_absent);

/// The parsed signature of one implementation; a second binding under another signature is
/// a programming error (the slot is shared).
void bind_signature(Signature& slot, const char* text_signature);

template <class... P>
void bind_params(Signature& slot, const char* text) {
    static_assert((IsArg<P>::value && ...), "parameters after the object must be Arg<name, type>");
    bind_signature(slot, text);
    check_param_names(slot, text, {std::string_view(P::name())...}, {MayBeAbsent<typename P::Type>...});
}

template <class... P, std::size_t... I>
std::tuple<P...> convert_params(const CallArgs& a, std::index_sequence<I...>) {
    // A braced list evaluates its elements in order: arguments convert in signature order.
    return std::tuple<P...>{P(convert_argument<typename P::Type>(a[I], P::name()))...};
}

template <class R, class F>
PyObject* finish(F&& body) {
    if constexpr (std::is_void_v<R>) {
        body();
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, Ref>) {
        return body().release();
    } else {
        static_assert(std::is_same_v<R, PyObject*>, "a body returns PyObject*, Ref or void");
        return body();
    }
}

template <auto Impl>
struct Slot {
    static inline Signature sig;
};

template <auto Impl, class F = decltype(Impl)>
struct MethodBinder;
template <auto Impl, class R, class Self, class... P>
struct MethodBinder<Impl, R (*)(Self, P...)> {
    using Value = std::remove_cvref_t<Self>;
    static constexpr Access kAccess =
        std::is_const_v<std::remove_reference_t<Self>> ? Access::kShared : Access::kExclusive;
    static void bind(const char* text) { bind_params<P...>(Slot<Impl>::sig, text); }
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        try {
            require_creating_thread(object_value<Value>(self));
            CallArgs a(Slot<Impl>::sig, args, nargs, kwnames);
            ObjectAccess access(object_flag<Value>(self), kAccess);
            try {
                auto params = convert_params<P...>(a, std::index_sequence_for<P...>{});
                return finish<R>([&]() -> R {
                    return std::apply([&](P&... p) -> R { return Impl(object_value<Value>(self), std::move(p)...); },
                                      params);
                });
            } catch (...) {
                // Still under the call's access: the text of a MemoryError may read the value.
                const CallSizes<Value> sizes{Slot<Impl>::sig, a, &object_value<Value>(self)};
                set_python_error_from_current_exception(
                    sizes.site(short_type_name(Py_TYPE(self)), Slot<Impl>::sig.name));
                return nullptr;
            }
        } catch (...) {
            set_python_error_from_current_exception({short_type_name(Py_TYPE(self)), Slot<Impl>::sig.name});
            return nullptr;
        }
    }
};

template <auto Impl, class F = decltype(Impl)>
struct FunctionBinder;
template <auto Impl, class R, class... P>
struct FunctionBinder<Impl, R (*)(P...)> {
    static void bind(const char* text) { bind_params<P...>(Slot<Impl>::sig, text); }
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        try {
            CallArgs a(Slot<Impl>::sig, args, nargs, kwnames);
            try {
                auto params = convert_params<P...>(a, std::index_sequence_for<P...>{});
                return finish<R>(
                    [&]() -> R { return std::apply([](P&... p) -> R { return Impl(std::move(p)...); }, params); });
            } catch (...) {
                const CallSizes<void> sizes{Slot<Impl>::sig, a};
                set_python_error_from_current_exception(sizes.site({}, Slot<Impl>::sig.name));
                return nullptr;
            }
        } catch (...) {
            set_python_error_from_current_exception({{}, Slot<Impl>::sig.name});
            return nullptr;
        }
    }
};

/// Constructors are looked up by class: several classes may share one constructor body, each
/// under its own signature (its own name in error messages).
struct ConstructorSignatures {
    std::vector<Signature> by_class;
    void bind(const char* text, const std::vector<std::string_view>& names, const std::vector<bool>& may_be_absent);
    const Signature& of(PyTypeObject* type) const;
};

/// A new object of `type` holding `value`; nullptr with a Python error set when the
/// interpreter cannot allocate it.
template <class T>
PyObject* make_object(PyTypeObject* type, std::unique_ptr<T> value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<Object<T>*>(self);
    new (&obj->borrow) BorrowFlag();
    obj->value = value.release();
    return self;
}

template <auto Impl, class F = decltype(Impl)>
struct ConstructorBinder;
template <auto Impl, class T, class... P>
struct ConstructorBinder<Impl, std::unique_ptr<T> (*)(P...)> {
    using Value = T;
    static inline ConstructorSignatures signatures;
    static void bind(const char* text) {
        static_assert((IsArg<P>::value && ...), "constructor parameters must be Arg<name, type>");
        signatures.bind(text, {std::string_view(P::name())...}, {MayBeAbsent<typename P::Type>...});
    }
    static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        try {
            std::unique_ptr<T> value;
            {
                CallArgs a(signatures.of(type), args, kwargs);
                try {
                    auto params = convert_params<P...>(a, std::index_sequence_for<P...>{});
                    value = std::apply([](P&... p) { return Impl(std::move(p)...); }, params);
                } catch (...) {
                    const CallSizes<void> sizes{signatures.of(type), a};
                    set_python_error_from_current_exception(sizes.site(short_type_name(type), {}));
                    return nullptr;
                }
            }
            if (!value) throw InternalError("a constructor returned no value");
            return make_object(type, std::move(value));
        } catch (...) {
            set_python_error_from_current_exception({short_type_name(type), {}});
            return nullptr;
        }
    }
};

template <auto Impl, class F = decltype(Impl)>
struct GetterBinder;
template <auto Impl, class R, class T>
struct GetterBinder<Impl, R (*)(const T&)> {
    static PyObject* call(PyObject* self, void* closure) {
        try {
            require_creating_thread(object_value<T>(self));
            ObjectAccess access(object_flag<T>(self), Access::kShared);
            return finish<R>([&]() -> R { return Impl(object_value<T>(self)); });
        } catch (...) {
            set_python_error_from_current_exception(
                {short_type_name(Py_TYPE(self)), closure ? static_cast<const char*>(closure) : ""});
            return nullptr;
        }
    }
};

template <auto Get, auto Set, class F = decltype(Set)>
struct SetterBinder;
template <auto Get, auto Set, class T, ParamName N, class V>
struct SetterBinder<Get, Set, void (*)(T&, Arg<N, V>)> {
    /// The value converts first (a failure names N), then the object is taken exclusively.
    static int call(PyObject* self, PyObject* value, void* closure) {
        try {
            if (value == nullptr) {
                raise(PyExc_AttributeError,
                      std::string("cannot delete attribute '") + static_cast<const char*>(closure) + "'");
            }
            require_creating_thread(object_value<T>(self));
            Arg<N, V> converted(Converter<V>::convert(value, N.text));
            ObjectAccess access(object_flag<T>(self), Access::kExclusive);
            Set(object_value<T>(self), std::move(converted));
            return 0;
        } catch (...) {
            set_python_error_from_current_exception(
                {short_type_name(Py_TYPE(self)), static_cast<const char*>(closure)});
            return -1;
        }
    }
};

template <class T>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    T* value = reinterpret_cast<Object<T>*>(self)->value;
    if constexpr (ThreadBound<T>) {
        if (value != nullptr && value->creating_thread != std::this_thread::get_id()) {
            // Its resources belong to the creating thread: they are left as they are.
            PyErr_SetString(PyExc_RuntimeError, (std::string(T::kBoundTypeName) +
                                                 " is being dropped on another thread than the one that created it; "
                                                 "its resources are not released")
                                                    .c_str());
            PyErr_FormatUnraisable("Exception ignored in deallocating %s object", T::kBoundTypeName);
            value = nullptr;
        }
    }
    delete value;
    type->tp_free(self);
    Py_DECREF(type);
}

/// "sig\n--\n\ndoc" kept alive for the process.
const char* make_doc(std::string_view text_signature, std::string_view doc);
/// A copy of `text` kept alive for the process.
const char* persist(std::string_view text);

}  // namespace detail

/// A method of a class whose objects hold a value of the first parameter's type.
template <auto Impl>
PyMethodDef method(const char* text_signature, const char* doc = "") {
    detail::MethodBinder<Impl>::bind(text_signature);
    return {detail::persist(detail::Slot<Impl>::sig.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::MethodBinder<Impl>::call)),
            METH_FASTCALL | METH_KEYWORDS, detail::make_doc(text_signature, doc)};
}

/// A module function.
template <auto Impl>
PyMethodDef function(const char* text_signature, const char* doc = "") {
    detail::FunctionBinder<Impl>::bind(text_signature);
    return {detail::persist(detail::Slot<Impl>::sig.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::FunctionBinder<Impl>::call)),
            METH_FASTCALL | METH_KEYWORDS, detail::make_doc(text_signature, doc)};
}

/// A read-only property taking shared access: `R impl(const T& value)`.
template <auto Impl>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return {name, &detail::GetterBinder<Impl>::call, nullptr, doc, const_cast<char*>(detail::persist(name))};
}

/// A read-write property: `R get(const T&)` under shared access, and `void set(T&, Arg<"name",
/// V>)`, which converts the value first (a conversion error names the Arg) and then takes
/// exclusive access. Deleting the attribute is an AttributeError.
template <auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, &detail::GetterBinder<Get>::call, &detail::SetterBinder<Get, Set>::call, doc,
            const_cast<char*>(detail::persist(name))};
}

/// A static method of a class: a function bound to no object, callable on the class and on its
/// instances.
template <auto Impl>
PyMethodDef static_method(const char* text_signature, const char* doc = "") {
    PyMethodDef def = function<Impl>(text_signature, doc);
    def.ml_flags |= METH_STATIC;
    return def;
}

/// Everything needed to build one class's type object.
struct ClassSpec {
    const char* name;            // short name, e.g. "UnionFindDecoder"
    const char* text_signature;  // constructor signature
    const char* doc;
    std::size_t basicsize;
    newfunc tp_new;
    destructor dealloc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
    /// The C++ type of the value its objects hold (class_spec sets it).
    const std::type_info* value_type = nullptr;
};

/// Declares a class whose constructor is `std::unique_ptr<T> ctor(Arg...)`.
template <auto Ctor>
ClassSpec class_spec(const char* name, const char* text_signature, const char* doc, std::vector<PyMethodDef> methods,
                     std::vector<PyGetSetDef> getters) {
    using Binder = detail::ConstructorBinder<Ctor>;
    using T = typename Binder::Value;
    Binder::bind(text_signature);
    return ClassSpec{name,
                     text_signature,
                     doc,
                     sizeof(Object<T>),
                     &Binder::call,
                     &detail::dealloc_object<T>,
                     std::move(methods),
                     std::move(getters),
                     &typeid(T)};
}

/// The type object of a class (a new reference), built on the first call and reused for the
/// process; nullptr with a Python error set when the interpreter refuses it.
PyTypeObject* build_type(ClassSpec& spec);

/// Adds `value` (a new reference, taken over) to the module under `name` and appends `name`
/// to `__all__`; returns -1 with a Python error set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);

// ---------------------------------------------------------------------------------------
// Objects of the module's classes as arguments and results

/// The type object built for the class whose objects hold a `value_type` (borrowed; it lives as
/// long as the process), or nullptr before the module built it. Where several classes hold the
/// same value type this is the first of them built: the helpers below serve classes whose value
/// type is their own.
PyTypeObject* built_type_of(const std::type_info& value_type);

namespace detail {
/// The type built for T, after checking that `obj` is an object of it (TypeError naming `name`
/// otherwise: "expected a <Class>, got '<type>'").
PyTypeObject* require_instance(PyObject* obj, const char* name, const std::type_info& value_type);
}  // namespace detail

/// An argument that is an object of the class holding a T, borrowed with `A` access for the
/// call: another call holding it in a conflicting way makes the conversion fail with the borrow
/// errors ("Already borrowed", "Already mutably borrowed").
template <class T, Access A>
class ObjectArg {
  public:
    explicit ObjectArg(PyObject* obj)
        : hold_(Ref::borrow(obj)), access_(std::make_unique<ObjectAccess>(object_flag<T>(obj), A)) {}
    using Value = std::conditional_t<A == Access::kShared, const T, T>;
    Value& operator*() const { return object_value<T>(hold_.get()); }
    Value* operator->() const { return &object_value<T>(hold_.get()); }

  private:
    Ref hold_;
    std::unique_ptr<ObjectAccess> access_;  // released before the reference
};
template <class T>
using SharedObject = ObjectArg<T, Access::kShared>;
template <class T>
using ExclusiveObject = ObjectArg<T, Access::kExclusive>;

template <class T, Access A>
struct Converter<ObjectArg<T, A>> {
    static ObjectArg<T, A> convert(PyObject* obj, const char* name) {
        detail::require_instance(obj, name, typeid(T));
        return ObjectArg<T, A>(obj);
    }
};

/// A copy of the value of an object of the class holding a T, taken under shared access that is
/// released as soon as the copy is made.
template <class T>
struct CopiedObject {
    T value;
};
template <class T>
struct Converter<CopiedObject<T>> {
    static CopiedObject<T> convert(PyObject* obj, const char* name) {
        detail::require_instance(obj, name, typeid(T));
        ObjectAccess access(object_flag<T>(obj), Access::kShared);
        return CopiedObject<T>{object_value<T>(obj)};
    }
};

/// A new object of the class holding a T.
template <class T>
Ref new_object(std::unique_ptr<T> value) {
    PyTypeObject* type = built_type_of(typeid(T));
    if (type == nullptr) throw InternalError(std::string("no class built for ") + typeid(T).name());
    return Ref(check(detail::make_object(type, std::move(value))));
}

}  // namespace tarvex::py
