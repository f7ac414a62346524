/*
 * VelkoraExport.h: VELKORA_EXPORT marks the library's interface. A shared libvelkora is built
 * with hidden visibility, so what this macro marks is all it exports. Usable from C and C++.
 *
 * Users of the static library get VELKORA_STATIC_DEFINE from the CMake package (the macro is
 * then empty); users of the shared object need nothing.
 */
#ifndef VELKORA_VELKORA_EXPORT_H
#define VELKORA_VELKORA_EXPORT_H

#if defined(VELKORA_STATIC_DEFINE)
#define VELKORA_EXPORT
#elif defined(__GNUC__) || defined(__clang__)
#define VELKORA_EXPORT __attribute__((visibility("default")))
#else
#define VELKORA_EXPORT
#endif

#endif /* VELKORA_VELKORA_EXPORT_H */
