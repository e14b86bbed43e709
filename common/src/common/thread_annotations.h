// Clang's thread-safety attributes under names of our own, so that clang checks at compile time
// (-Wthread-safety) that what a mutex guards is only touched with that mutex held. Each expands
// to nothing under other compilers.
//
//   LB_CAPABILITY(name)          on a class: its objects are locks (Mutex, common/mutex.h)
//   LB_SCOPED_CAPABILITY         on a class: an object holds a lock from its construction to its
//                                destruction (MutexLock)
//   LB_GUARDED_BY(m)             on a member: read or written only with `m` held
//   LB_PT_GUARDED_BY(m)          on a pointer member: what it points to is used only with `m`
//                                held (the pointer itself is not guarded)
//   LB_REQUIRES(m...)            on a function: its callers hold `m`
//   LB_EXCLUDES(m...)            on a function: its callers do not hold `m` (it takes it)
//   LB_ACQUIRE(m...)             on a function: it takes `m` (no argument: the object itself)
//   LB_RELEASE(m...)             on a function: it lets `m` go (no argument: the object itself)
//   LB_NO_THREAD_SAFETY_ANALYSIS on a function: not checked (say why where it is used)
//
// Where threads share a member by a rule that is not a mutex (an atomic, one thread that only
// appends, a thread joined before the member is read), a comment at the member says the rule.
//
// Thread safety: not applicable (macros only).
#pragma once

#if defined(__clang__)
#define LB_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define LB_THREAD_ANNOTATION(attribute)
#endif

#define LB_CAPABILITY(name) LB_THREAD_ANNOTATION(capability(name))
#define LB_SCOPED_CAPABILITY LB_THREAD_ANNOTATION(scoped_lockable)
#define LB_GUARDED_BY(mutex) LB_THREAD_ANNOTATION(guarded_by(mutex))
#define LB_PT_GUARDED_BY(mutex) LB_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define LB_REQUIRES(...) LB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LB_EXCLUDES(...) LB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LB_ACQUIRE(...) LB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LB_RELEASE(...) LB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LB_NO_THREAD_SAFETY_ANALYSIS LB_THREAD_ANNOTATION(no_thread_safety_analysis)
