// tarn-fuzz-replay TARGET FILE|FOLDER...: runs every kept input through a fuzz target under the
// memory bound that the target must keep. Exits 0 when every input went through; a crash, a
// failed property or an allocation beyond the bound ends it with a message naming the input.
//
// The bound is an address-space limit on this process (RLIMIT_AS) of 2 GiB; an allocation
// that the limit refuses ends the process, so a decoder cannot hide a blown bound behind a
// graceful "out of memory". Under AddressSanitizer, which needs the address space for itself,
// its allocator enforces the same bound per allocation and on the resident memory.

#include "FuzzTarget.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARN_REPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_REPLAY_ASAN 1
#endif
#endif

namespace {

std::map<std::string, TFuzzFunction>& Targets() {
  static std::map<std::string, TFuzzFunction> targets;
  return targets;
}

const char* CurrentInput = "(none)";

} // namespace

// The bound, in MiB.
#define TARN_REPLAY_BOUND_MIB 2048
#define TARN_STRING(x) TARN_STRING_OF(x)
#define TARN_STRING_OF(x) #x

#ifdef TARN_REPLAY_ASAN
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=0:max_allocation_size_mb=" TARN_STRING(
      TARN_REPLAY_BOUND_MIB) ":hard_rss_limit_mb=3072";
}
#else
// Every allocation goes through these; one that the address-space limit refuses is a blown
// bound, not an error for the code under test to handle.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

[[noreturn]] static void AllocationRefused(std::size_t Bytes) {
  char text[256];
  std::snprintf(text, sizeof text,
                "tarn-fuzz-replay: an allocation of %zu bytes went beyond the bound of %d MiB "
                "while reading %s\n",
                Bytes, TARN_REPLAY_BOUND_MIB, CurrentInput);
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
    // Nowhere else to report it.
  }
  std::abort();
}

void* malloc(std::size_t Size) {
  void* p = __libc_malloc(Size);
  if (p == nullptr && Size != 0)
    AllocationRefused(Size);
  return p;
}
void* calloc(std::size_t Count, std::size_t Size) {
  void* p = __libc_calloc(Count, Size);
  if (p == nullptr && Count != 0 && Size != 0)
    AllocationRefused(Count * Size);
  return p;
}
void* realloc(void* Old, std::size_t Size) {
  void* p = __libc_realloc(Old, Size);
  if (p == nullptr && Size != 0)
    AllocationRefused(Size);
  return p;
}
void* memalign(std::size_t Alignment, std::size_t Size) {
  void* p = __libc_memalign(Alignment, Size);
  if (p == nullptr && Size != 0)
    AllocationRefused(Size);
  return p;
}
void* aligned_alloc(std::size_t Alignment, std::size_t Size) {
  return memalign(Alignment, Size);
}
int posix_memalign(void** Result, std::size_t Alignment, std::size_t Size) {
  if (Alignment < sizeof(void*) || (Alignment & (Alignment - 1)) != 0)
    return EINVAL;
  *Result = memalign(Alignment, Size);
  return 0;
}
}
#endif

bool RegisterFuzzTarget(const char* Name, TFuzzFunction Function) {
  Targets()[Name] = Function;
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3 || Targets().count(argv[1]) == 0) {
    std::fprintf(stderr, "Usage: tarn-fuzz-replay TARGET FILE|FOLDER...\nTargets:");
    for (const auto& [name, function] : Targets())
      std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
#ifndef TARN_REPLAY_ASAN
  rlimit bound{};
  bound.rlim_cur = bound.rlim_max = rlim_t(TARN_REPLAY_BOUND_MIB) << 20;
  if (::setrlimit(RLIMIT_AS, &bound) != 0) {
    std::perror("setrlimit");
    return 2;
  }
#endif
  SetUpFuzzProcess(&argc, &argv);
  const TFuzzFunction target = Targets()[argv[1]];

  QStringList files;
  for (int i = 2; i < argc; ++i) {
    const QString path = QFile::decodeName(argv[i]);
    if (QFileInfo(path).isDir()) {
      QDir folder(path);
      for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        files << folder.filePath(name);
    } else {
      files << path;
    }
  }
  for (const QString& file : files) {
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "tarn-fuzz-replay: cannot read %s\n", qPrintable(file));
      return 1;
    }
    const QByteArray data = input.readAll();
    const std::string name = file.toStdString();
    CurrentInput = name.c_str();
    target(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
    CurrentInput = "(none)";
  }
  std::printf("tarn-fuzz-replay: %lld input(s) of %s went through\n",
              static_cast<long long>(files.size()), argv[1]);
  return 0;
}
