#pragma once
namespace korvane::python {
// Restores the interpreter's default frame evaluator from a short-lived
// thread as soon as it holds the interpreter lock (profiling broke).
void schedule_reinstall_default_eval_function();
}  // namespace korvane::python
