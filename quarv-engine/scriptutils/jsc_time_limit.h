#pragma once
// Execution time limits and heap figures of a JavaScriptCore context group.
// The installed library exports these functions but its public headers do
// not declare them, so they are declared here, once, for the whole engine.

#include <JavaScriptCore/JavaScript.h>

extern "C" {

// Called when a script has run past the limit; returning true terminates it.
// A callback that returns false is not called again unless the limit is set
// again.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

// Sets the limit, in seconds of the calling thread's CPU time, for every
// outermost call into a context of `group`.
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

// An object with the heap figures of the context's group: heapSize,
// heapCapacity and extraMemorySize (bytes outside the collected cells, such
// as string and buffer contents), among others.
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
// A full collection now, on the calling thread.
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

}  // extern "C"
