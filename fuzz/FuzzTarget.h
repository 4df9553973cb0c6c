#pragma once
// A fuzz target: one function that takes any bytes and must neither crash, hang, leak nor
// allocate more than the input could justify. Errors the code raises for bad input (our
// Exception classes) are expected and caught; anything else is a finding.
//
// Each target is built two ways: as a libFuzzer program of its own (TARN_FUZZER defined; Clang
// only), and into tarn-fuzz-replay, which the ordinary test suite runs over every input kept in
// fuzz/regressions/<target>/.

#include <QString>

#include <cstddef>
#include <cstdint>

using TFuzzFunction = void (*)(const std::uint8_t* Data, std::size_t Size);

// Registers a target of tarn-fuzz-replay under Name.
bool RegisterFuzzTarget(const char* Name, TFuzzFunction Function);

// Once per process, before the first input: a private temporary folder as HOME, the XDG
// folders and TMPDIR, a Qt application object and an application name.
void SetUpFuzzProcess(int* Argc, char*** Argv);

// Writes the input to a file of that name in the private folder and returns its path.
QString FuzzInputFile(const QString& Name, const std::uint8_t* Data, std::size_t Size);

// Ends the process with a message: a property of the code under test did not hold.
[[noreturn]] void FuzzFailure(const char* What);

#define TARN_FUZZ_CHECK(Condition)                                                                 \
  do {                                                                                             \
    if (!(Condition))                                                                              \
      FuzzFailure(#Condition);                                                                     \
  } while (false)

#ifdef TARN_FUZZER
#define TARN_FUZZ_TARGET(Name)                                                                     \
  static void FuzzOne(const std::uint8_t* Data, std::size_t Size);                                 \
  extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {                                   \
    SetUpFuzzProcess(Argc, Argv);                                                                  \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {              \
    FuzzOne(Data, Size);                                                                           \
    return 0;                                                                                      \
  }                                                                                                \
  static void FuzzOne(const std::uint8_t* Data, std::size_t Size)
#else
#define TARN_FUZZ_TARGET(Name)                                                                     \
  static void FuzzOne(const std::uint8_t* Data, std::size_t Size);                                 \
  [[maybe_unused]] static const bool FuzzRegistered = RegisterFuzzTarget(#Name, &FuzzOne);         \
  static void FuzzOne(const std::uint8_t* Data, std::size_t Size)
#endif
