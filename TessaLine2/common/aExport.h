#pragma once
/// @file
/// What the shared library exports: the declarations of its public headers marked TESSALINE2_API.
/// The library is compiled with hidden visibility, so anything else (the link engine, the registry,
/// the platform layer) stays out of reach of programs, which therefore cannot come to rely on it.
///
/// It declares nothing to call: no threads and no errors of its own.

#define TESSALINE2_API __attribute__((visibility("default")))
