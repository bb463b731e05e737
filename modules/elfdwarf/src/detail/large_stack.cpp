#include "elfdwarf/detail/large_stack.h"

#include <pthread.h>

#include <exception>

// The allocator some programs link in place of the C library's keeps the
// pages a thread freed into in that thread's heap; an ending thread leaves
// those that still hold a block abandoned, with the free memory around it,
// until another thread happens to take them over. An extraction's thread
// hands back what it freed before it ends, so that one image's memory is let
// go when it is written instead of adding to the next one's.
extern "C" __attribute__((weak)) void mi_collect(bool force);

namespace corlith::elfdwarf::detail {

namespace {

struct job_t {
    const std::function<void()>* work;
    std::exception_ptr error;
};

void* run_job(void* argument) {
    auto* job = static_cast<job_t*>(argument);
    try {
        (*job->work)();
    } catch (...) {
        job->error = std::current_exception();
    }
    if (mi_collect != nullptr) {
        mi_collect(true);
    }
    return nullptr;
}

}  // namespace

void run_with_large_stack(const std::function<void()>& work, std::size_t stack_size) {
    job_t job{&work, nullptr};
    pthread_attr_t attributes;
    bool started = false;
    pthread_t thread{};
    if (::pthread_attr_init(&attributes) == 0) {
        if (::pthread_attr_setstacksize(&attributes, stack_size) == 0) {
            started = ::pthread_create(&thread, &attributes, &run_job, &job) == 0;
        }
        ::pthread_attr_destroy(&attributes);
    }
    if (!started) {
        work();
        return;
    }
    ::pthread_join(thread, nullptr);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

}  // namespace corlith::elfdwarf::detail
