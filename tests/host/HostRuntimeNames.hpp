#pragma once
// The C library and C++ runtime names that the kernel defines itself. The
// host build compiles those units with each name turned into host_<name>,
// so the test process keeps its own C library and runtime. A test includes
// this after every system header, then the kernel header it needs, and
// calls host_memcpy(...) and so on.

// lib/String.cpp
#define memcpy host_memcpy
#define memset host_memset
#define memmove host_memmove
#define memcmp host_memcmp
#define strlen host_strlen
#define strcmp host_strcmp
#define strncmp host_strncmp
#define strcpy host_strcpy
#define strncpy host_strncpy
#define strcat host_strcat
#define strstr host_strstr
#define isdigit host_isdigit
#define isspace host_isspace
#define isempty host_isempty

// lib/cxxabi.cpp
#define __cxa_atexit host___cxa_atexit
#define __cxa_finalize host___cxa_finalize
#define __cxa_guard_acquire host___cxa_guard_acquire
#define __cxa_guard_release host___cxa_guard_release
#define __cxa_guard_abort host___cxa_guard_abort
#define __cxa_allocate_exception host___cxa_allocate_exception
#define __cxa_free_exception host___cxa_free_exception
#define __cxa_throw host___cxa_throw
#ifndef __cxa_rethrow // the host library defines it for every unit
#define __cxa_rethrow host___cxa_rethrow
#endif
#define __cxa_begin_catch host___cxa_begin_catch
#define __cxa_end_catch host___cxa_end_catch
#define __cxa_pure_virtual host___cxa_pure_virtual
#ifndef __cxa_throw_bad_array_new_length // the host library defines it for every unit
#define __cxa_throw_bad_array_new_length host___cxa_throw_bad_array_new_length
#endif
#define _Unwind_Resume host__Unwind_Resume
#define __gxx_personality_v0 host___gxx_personality_v0
#define __dso_handle host___dso_handle
#define __atexit_funcs host___atexit_funcs
#define __atexit_func_count host___atexit_func_count
// The unwinder's types, so they cannot clash with the host's unwind.h.
#define _Unwind_Reason_Code host__Unwind_Reason_Code
#define _Unwind_Exception host__Unwind_Exception
#define _Unwind_Context host__Unwind_Context
#define _Unwind_Action host__Unwind_Action
#define _Unwind_Exception_Class host__Unwind_Exception_Class
#define _Unwind_Word host__Unwind_Word
#define _Unwind_Exception_Cleanup_Fn host__Unwind_Exception_Cleanup_Fn

// core/StackGuard.cpp
#define __stack_chk_guard host___stack_chk_guard
#define __stack_chk_guard_init host___stack_chk_guard_init
#define __stack_chk_fail host___stack_chk_fail
#define __chk_fail host___chk_fail
