/*
 * Runs a job on a new thread and joins it before returning, so the job can be passed as a pointer
 * to the caller's own object.
 */
#include "os/thread.hpp"

#include <pthread.h>

namespace corvel::os {
namespace {

void* run_job(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

tl::expected<void, Error> run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // pthread calls return the error number instead of setting errno, so rc carries the first
  // failure down to from_errno.
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (rc != 0) return tl::unexpected(Error::from_errno(rc));
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace corvel::os
