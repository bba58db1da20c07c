#pragma once
// The thread library calls of the C++ runtime, answered by the DLL itself (runtime_threads.cpp).

namespace qel {

// Frees the runtime's thread keys, which runs their destructors for every thread that still
// holds a value: no callback into the DLL is left for a thread that ends after it is unloaded.
// For the DLL's unload (not the process's end), from its entry function.
void finishRuntimeThreads();

} // namespace qel
