#pragma once
// Marks which mutex guards a member, for readers and for Clang's thread-safety analysis; with
// other compilers the marks are documentation only.
#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define GUARDED_BY(x)
#endif
