/* distance_matrix: the mark of the symbols that the library exports.
 *
 * The shared library exports only what its two public headers declare; every
 * other symbol stays hidden. Code that links the static library on Windows
 * defines DISTANCE_MATRIX_STATIC (the CMake target
 * distance_matrix::distance_matrix_static does so), so that the declarations
 * do not ask for a DLL. Elsewhere the definition changes nothing. */
#ifndef DISTANCE_MATRIX_EXPORT_H
#define DISTANCE_MATRIX_EXPORT_H

#if defined(DISTANCE_MATRIX_STATIC)
#define DISTANCE_MATRIX_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(DISTANCE_MATRIX_BUILDING)
#define DISTANCE_MATRIX_API __declspec(dllexport)
#else
#define DISTANCE_MATRIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define DISTANCE_MATRIX_API __attribute__((visibility("default")))
#else
#define DISTANCE_MATRIX_API
#endif

#endif /* DISTANCE_MATRIX_EXPORT_H */
