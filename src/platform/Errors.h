#pragma once
// The error classes of the system. Every error carries its message; ClassName() gives the
// name that log lines and message boxes show ("EReadError: Stream read error - file").

#include <QString>

#include <exception>
#include <string>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
using TSourceLocation = std::source_location;
#else
// Clang 14 with libstdc++ 12 has no std::source_location (the library needs a builtin that
// compiler lacks); the two builtins below give the caller's file and line all the same.
class TSourceLocation {
public:
  static constexpr TSourceLocation current(const char* File = __builtin_FILE(),
                                           unsigned Line = __builtin_LINE()) noexcept {
    TSourceLocation where;
    where.FFile = File;
    where.FLine = Line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return FFile; }
  constexpr unsigned line() const noexcept { return FLine; }

private:
  const char* FFile = "";
  unsigned FLine = 0;
};
#endif

class Exception : public std::exception {
public:
  explicit Exception(QString AMessage);
  ~Exception() override = default;

  const QString& Message() const { return FMessage; }
  virtual QString ClassName() const { return QStringLiteral("Exception"); }
  // "ClassName: Message", the form every log line of an error uses.
  QString Describe() const;
  const char* what() const noexcept override { return FUtf8.c_str(); }

protected:
  void SetMessage(QString AMessage);

private:
  QString FMessage;
  std::string FUtf8;
};

#define TARN_DECLARE_ERROR(Name, Base)                                                             \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    using Base::Base;                                                                              \
    QString ClassName() const override { return QStringLiteral(#Name); }                           \
  }

// A broken precondition: the text, the source file and the line.
class EAssertionFailed : public Exception {
public:
  EAssertionFailed(const QString& AText, QString AFile, int ALine);
  QString ClassName() const override { return QStringLiteral("EAssertionFailed"); }
  const QString& Text() const { return FText; }
  const QString& File() const { return FFile; }
  int Line() const { return FLine; }

private:
  QString FText;
  QString FFile;
  int FLine;
};

// Arithmetic and bounds checks that the system keeps on in release builds.
class ERangeError : public Exception {
public:
  ERangeError() : Exception(QStringLiteral("Range check error")) {}
  using Exception::Exception;
  QString ClassName() const override { return QStringLiteral("ERangeError"); }
};

class EIntOverflow : public Exception {
public:
  EIntOverflow() : Exception(QStringLiteral("Integer overflow")) {}
  using Exception::Exception;
  QString ClassName() const override { return QStringLiteral("EIntOverflow"); }
};

TARN_DECLARE_ERROR(EArgumentException, Exception);
TARN_DECLARE_ERROR(EConvertError, Exception);
TARN_DECLARE_ERROR(EOutOfMemory, Exception);
TARN_DECLARE_ERROR(EInOutError, Exception);
TARN_DECLARE_ERROR(EInvalidGraphic, Exception);
TARN_DECLARE_ERROR(EInvalidOperation, Exception);

// Stream errors; messages name the file where there is one.
TARN_DECLARE_ERROR(EStreamError, Exception);
TARN_DECLARE_ERROR(EFileStreamError, EStreamError);
TARN_DECLARE_ERROR(EFOpenError, EFileStreamError);
TARN_DECLARE_ERROR(EFCreateError, EFileStreamError);
TARN_DECLARE_ERROR(EFilerError, EStreamError);
TARN_DECLARE_ERROR(EReadError, EFilerError);
TARN_DECLARE_ERROR(EWriteError, EFilerError);

TARN_DECLARE_ERROR(EIniFileException, Exception);

// The system's text for the error number Error (an errno value).
QString SystemErrorText(int Error);

// Raises EAssertionFailed when Condition does not hold; an empty Text reads
// "Assertion failure". Stays active in release builds.
void Assert(bool Condition, const QString& Text = QString(),
            TSourceLocation Where = TSourceLocation::current());

// Raises ERangeError unless Low <= Value <= High.
template <typename T, typename U> inline void RangeCheck(T Value, U Low, U High) {
  if (Value < static_cast<T>(Low) || Value > static_cast<T>(High))
    throw ERangeError();
}

// Overflow-checked integer arithmetic (raises EIntOverflow).
template <typename T> inline T CheckedAdd(T A, T B) {
  T r;
  if (__builtin_add_overflow(A, B, &r))
    throw EIntOverflow();
  return r;
}
template <typename T> inline T CheckedSub(T A, T B) {
  T r;
  if (__builtin_sub_overflow(A, B, &r))
    throw EIntOverflow();
  return r;
}
template <typename T> inline T CheckedMul(T A, T B) {
  T r;
  if (__builtin_mul_overflow(A, B, &r))
    throw EIntOverflow();
  return r;
}

// Narrowing with a range check: Value must fit the target type.
template <typename To, typename From> inline To RangeCast(From Value) {
  To r;
  if (__builtin_add_overflow(Value, From(0), &r))
    throw ERangeError();
  return r;
}
