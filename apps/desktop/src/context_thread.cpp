/*
 * Builds the application context on a thread with a stack size the caller picks, then hands it
 * back. The job lives on the caller's stack and the thread fills it by reference, so the thread
 * must be finished before the job is read. A failed start or build ends the program with status
 * 101.
 */
#include "context_thread.hpp"

#include <cstdio>
#include <string>

#include "os/thread.hpp"
#include "process/program_end.hpp"

namespace corvel {
namespace {

constexpr const char* kContextThreadName = "gen-app-context";  // at most 15 bytes

struct ContextJob {
  const ContextBuilder* build;
  shell::AssetTable assets;
  // Starts as an error, so a job that never ran cannot pass for a built context.
  tl::expected<shell::AppContext, std::string> context = tl::unexpected(std::string("the thread gave nothing"));
};

void run_context_job(ContextJob& job) {
  try {
    job.context = (*job.build)(std::move(job.assets));
  } catch (...) {
    job.context = tl::unexpected(std::string("the build threw"));
  }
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
  auto ran = os::run_on_thread(kContextThreadName, stack_bytes, [&job] { run_context_job(job); });
  if (!ran) fatal("unable to create thread with 8MiB stack: " + ran.error().message);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.context.error().c_str());
    end_process(101);
  }
  return std::move(*job.context);
}

}  // namespace corvel
