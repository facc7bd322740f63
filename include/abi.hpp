#pragma once
// The object runtime the compiler's output calls: destructor registration,
// guards for function-local statics and the exception entry points. No
// exception is ever raised; those entry points only log.
#include <types.hpp>

typedef uint32_t uarch_t;

struct atexit_func_entry_t
{
    void (*destructor_func)(void *);
    void *obj_ptr;
    void *dso_handle; // stored, never read
};
static_assert(sizeof(atexit_func_entry_t) == 24, "one registration is 24 bytes");
static_assert(__builtin_offsetof(atexit_func_entry_t, destructor_func) == 0);
static_assert(__builtin_offsetof(atexit_func_entry_t, obj_ptr) == 8);
static_assert(__builtin_offsetof(atexit_func_entry_t, dso_handle) == 16);

constexpr uarch_t ATEXIT_MAX_FUNCS = 128;

EXTERNC atexit_func_entry_t __atexit_funcs[ATEXIT_MAX_FUNCS];
EXTERNC uarch_t __atexit_func_count;

// A function-local static's guard; only its first byte is used.
typedef int64_t __guard;

enum _Unwind_Reason_Code
{
    _URC_NO_REASON = 0,
    _URC_FOREIGN_EXCEPTION_CAUGHT = 1,
    _URC_FATAL_PHASE2_ERROR = 2,
    _URC_FATAL_PHASE1_ERROR = 3,
    _URC_NORMAL_STOP = 4,
    _URC_END_OF_STACK = 5,
    _URC_HANDLER_FOUND = 6,
    _URC_INSTALL_CONTEXT = 7,
    _URC_CONTINUE_UNWIND = 8
};

typedef int _Unwind_Action;
typedef uint64_t _Unwind_Exception_Class;
typedef uint64_t _Unwind_Word;

struct _Unwind_Exception;
typedef void (*_Unwind_Exception_Cleanup_Fn)(_Unwind_Reason_Code Reason, _Unwind_Exception *Exception);

struct _Unwind_Exception
{
    _Unwind_Exception_Class exception_class;
    _Unwind_Exception_Cleanup_Fn exception_cleanup;
    _Unwind_Word private_1;
    _Unwind_Word private_2;
};

struct _Unwind_Context; // opaque: there is no unwinder

EXTERNC int __cxa_atexit(void (*f)(void *), void *objptr, void *dso);
EXTERNC void __cxa_finalize(void *f);

EXTERNC int __cxa_guard_acquire(__guard *g);
EXTERNC void __cxa_guard_release(__guard *g);
EXTERNC void __cxa_guard_abort(__guard *g);

EXTERNC void *__cxa_allocate_exception(uint64_t thrown_size);
EXTERNC void __cxa_free_exception(void *thrown_exception);
// Halts for good: its call sites cannot go on after it.
EXTERNC void __cxa_throw(void *thrown_object, void *tinfo, void (*dest)(void *));
// Comes back; the heap front end goes on after it.
EXTERNC void __cxa_rethrow();
EXTERNC void *__cxa_begin_catch(void *e);
EXTERNC void __cxa_end_catch();
EXTERNC void __cxa_pure_virtual();
// Comes back; the vector goes on after it without its new buffer.
EXTERNC void __cxa_throw_bad_array_new_length();
// Halts for good: only cleanup paths that cannot go on call it.
EXTERNC void _Unwind_Resume(_Unwind_Exception *exc);
EXTERNC _Unwind_Reason_Code __gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception *ue_header, _Unwind_Context *context);
