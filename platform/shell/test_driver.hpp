#pragma once
// Test builds only (CORVEL_TEST_BUILD): drives the real program through its real page and bridge.
//
// When CORVEL_TEST_DRIVER names a JavaScript file, the shell puts that file into the main frame
// of every page at document end and offers the driver these commands (family "test", never
// present in a release build):
//   test:finish {status: <0..255>, report: <any JSON>}  writes the report as one JSON line to
//                                                       standard output and ends the process
//                                                       with the status (flush, _exit);
//   test:emit   {event: <name>, payload: <JSON>,        sends a native event `count` times
//                count: <n, 1 when left out>}           (default 1) from a worker thread
//                                                       (App::emit);
//   test:clock  {advanceMs: <n>}                        moves the window's clock on; it stands
//                                                       still otherwise (answers how far it has
//                                                       moved, in ms);
//   test:window {}                                      the window's title, size and minimum
//                                                       size hints.
// CORVEL_BENCH_WEB_VIEW ("name=value" pairs, comma-separated; names as the fields of
// WebViewTuning) changes the web view's options for the benchmarks.

#include <functional>

#include "shell/gtk_shell.hpp"

namespace corvel::shell {

void install_test_driver(ShellOptions& options, std::function<void(Application&)>& prepare);

}  // namespace corvel::shell
