#include "context_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "process/program_end.hpp"

namespace corvel {
namespace {

constexpr const char* kContextThreadName = "gen-app-context";  // at most 15 bytes

struct ContextJob {
  const ContextBuilder* build;
  shell::AssetTable assets;
  tl::expected<shell::AppContext, std::string> context = tl::unexpected(std::string("the thread gave nothing"));
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = (*job->build)(std::move(job->assets));
  } catch (...) {
    job->context = tl::unexpected(std::string("the build threw"));
  }
  return nullptr;
}

}  // namespace

void end_process(int status) { process::end_program(status); }

void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  end_process(101);
}

shell::AppContext build_context_on_thread(shell::AssetTable assets, const ContextBuilder& build,
                                          std::size_t stack_bytes) {
  ContextJob job{&build, std::move(assets)};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, kContextThreadName);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.context.error().c_str());
    end_process(101);
  }
  return std::move(*job.context);
}

}  // namespace corvel
