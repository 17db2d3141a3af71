// Compiles nothing of its own: its target builds the precompiled header
// that the other targets reuse (see cmake/kyv.cmake).
