#pragma once
namespace vm::app {
// The start-up sequence; does not return while the process lives.
int Main(int argc, char** argv);
}  // namespace vm::app
