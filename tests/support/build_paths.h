#pragma once
// Where this build keeps what some tests open while they run: the source tree and the programs
// they start. A unit that the build generates defines them (vm_test_build_paths in
// tests/CMakeLists.txt) and compiles apart from the test units, so that those read alike in every
// clone of the tree and the compiler cache serves a clone in another folder. Each test program
// defines only the ones it uses.
namespace vm::testsupport {

extern const char* const kSourceDir;          // the root of the source tree
extern const char* const kServerBinary;       // the server (vornamarks)
extern const char* const kBoardSimBinary;     // the board simulator (board-sim)
extern const char* const kNativeEsp32Binary;  // the ESP32 firmware as a program; "" when not built
extern const int kNativeEsp32UdpPort;         // the UDP port its sketch was made with; 0 when not built
extern const char* const kStubProbeBinary;    // the Arduino stub's probe sketch as a program

}  // namespace vm::testsupport
