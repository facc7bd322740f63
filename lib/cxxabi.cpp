// The object runtime. Registration and guards are real; every exception
// entry point logs its Fixme line, since nothing here throws or unwinds.
#include <abi.hpp>
#include <cpu.hpp>
#include <debug.hpp>

atexit_func_entry_t __atexit_funcs[ATEXIT_MAX_FUNCS];
uarch_t __atexit_func_count;

EXTERNC __attribute__((visibility("hidden"))) void *__dso_handle;
void *__dso_handle = nullptr;

EXTERNC int __cxa_atexit(void (*f)(void *), void *objptr, void *dso)
{
    KLog(DebugLevelFixme, "__cxa_atexit( %p %p %p ) triggered.", reinterpret_cast<void *>(f), objptr, dso);
    if (__atexit_func_count >= ATEXIT_MAX_FUNCS)
        return -1;
    __atexit_funcs[__atexit_func_count].destructor_func = f;
    __atexit_funcs[__atexit_func_count].obj_ptr = objptr;
    __atexit_funcs[__atexit_func_count].dso_handle = dso;
    __atexit_func_count++;
    return 0;
}

EXTERNC void __cxa_finalize(void *f)
{
    KLog(DebugLevelFixme, "__cxa_finalize( %p ) triggered.", f);
    // Latest registration first. Every entry run is cleared, with or without
    // a filter, so a later call never destroys the same object twice.
    for (uarch_t i = __atexit_func_count; i > 0; i--)
    {
        atexit_func_entry_t &Entry = __atexit_funcs[i - 1];
        if (Entry.destructor_func == nullptr)
            continue;
        if (f != nullptr && reinterpret_cast<void *>(Entry.destructor_func) != f)
            continue;
        Entry.destructor_func(Entry.obj_ptr);
        Entry.destructor_func = nullptr;
    }
}

// Nothing can be initialising the same static concurrently, so a guard is a
// plain byte.
EXTERNC int __cxa_guard_acquire(__guard *g)
{
    KLog(DebugLevelFixme, "__cxa_guard_acquire( %p ) triggered.", static_cast<void *>(g));
    return *reinterpret_cast<uint8_t *>(g) == 0 ? 1 : 0;
}

EXTERNC void __cxa_guard_release(__guard *g)
{
    KLog(DebugLevelFixme, "__cxa_guard_release( %p ) triggered.", static_cast<void *>(g));
    *reinterpret_cast<uint8_t *>(g) = 1;
}

EXTERNC void __cxa_guard_abort(__guard *g)
{
    KLog(DebugLevelFixme, "__cxa_guard_abort( %p ) triggered.", static_cast<void *>(g));
}

EXTERNC void *__cxa_allocate_exception(uint64_t thrown_size)
{
    // The '#' flag has no effect on a decimal conversion; the line is kept as
    // it has always read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    KLog(DebugLevelFixme, "__cxa_allocate_exception( %#llu ) triggered.", static_cast<unsigned long long>(thrown_size));
#pragma GCC diagnostic pop
    return nullptr;
}

EXTERNC void __cxa_free_exception(void *thrown_exception)
{
    KLog(DebugLevelFixme, "__cxa_free_exception( %p ) triggered.", thrown_exception);
}

EXTERNC void __cxa_throw(void *thrown_object, void *tinfo, void (*dest)(void *))
{
    KLog(DebugLevelFixme, "__cxa_throw( %p %p %p ) triggered.", thrown_object, tinfo, reinterpret_cast<void *>(dest));
    // The compiler lays out nothing to continue with after a throw.
    CPU::HaltForever();
}

EXTERNC void __cxa_rethrow()
{
    KLog(DebugLevelFixme, "__cxa_rethrow() triggered.");
}

EXTERNC void *__cxa_begin_catch(void *e)
{
    KLog(DebugLevelFixme, "__cxa_begin_catch( %p ) triggered.", e);
    return nullptr;
}

EXTERNC void __cxa_end_catch()
{
    KLog(DebugLevelFixme, "__cxa_end_catch() triggered.");
}

EXTERNC void __cxa_pure_virtual()
{
    KLog(DebugLevelFixme, "__cxa_pure_virtual() triggered.");
}

EXTERNC void __cxa_throw_bad_array_new_length()
{
    KLog(DebugLevelFixme, "__cxa_throw_bad_array_new_length() triggered.");
}

EXTERNC void _Unwind_Resume(_Unwind_Exception *exc)
{
    KLog(DebugLevelFixme, "_Unwind_Resume( %p ) triggered.", static_cast<void *>(exc));
    // Called at the end of a cleanup path; there is no frame to go back to.
    CPU::HaltForever();
}

EXTERNC _Unwind_Reason_Code __gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception *ue_header, _Unwind_Context *context)
{
    KLog(DebugLevelFixme, "__gxx_personality_v0( %d %p %p %p %p ) triggered.", version,
         reinterpret_cast<void *>(static_cast<uint64_t>(static_cast<int64_t>(actions))),
         reinterpret_cast<void *>(exception_class), static_cast<void *>(ue_header), static_cast<void *>(context));
    return _URC_NO_REASON;
}
