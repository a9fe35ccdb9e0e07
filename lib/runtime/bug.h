// Reporting faults: conditions that are bugs of ours, not errors of a peer
// or of the system (an exception escaping a task, a state we believe
// impossible). Everything that catches an exception it did not expect
// describes it with DescribeException and reports it with ReportBug, so that
// every fault reaches the same reporter in the same form.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarvok::lib::runtime {

// Sends "[BUG] " + what to the bug reporter (see SetBugReporter).
void ReportBug(std::string_view what);

// what() of a caught exception, or "unknown exception" for one that is not
// a std::exception.
std::string DescribeException(std::exception_ptr e);

// The calling thread's stack, one frame a line, for fault reports written
// where the fault was caught.
std::string StackTrace();

}  // namespace tarvok::lib::runtime
