// The translation unit that the precompiled headers of cmake/Quv.cmake are made for; it has
// nothing of its own.
